// Replies a hostile or broken server may send, played through the real request path
// against a TLS server in the test: they must cost bounded memory and time, and a
// signal caught by the reading thread must not fail a sound exchange.
#include "TestSupport.h"
#include "ccc/ccc.h"
#include "support/CccTestSession.h"
#include "support/LogCapture.h"
#include "support/ScriptedTlsServer.h"
#include "support/TestPki.h"
#include "support/TlsThreadServer.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using namespace testsupport;

namespace {

const std::string &kCn = kTestCn;
const std::string kBody = "(CCCclientRequest\n\t:RequestHeader (\n\t\t:id (0)\n\t)\n)\n";
const std::string kReplyBody = "(CCCserverResponse\n\t:ResponseHeader (\n\t\t:session_id (s1)\n\t)\n)\n";

std::string withLength(const std::string &body) {
    return "HTTP/1.0 200 OK\r\nContent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool sendText(SSL *ssl, const std::string &text) {
    return SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0;
}

void pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The process's peak resident size in KiB (VmHWM), after resetting it where the
// kernel allows, so that an earlier test's peak does not hide this one's.
long peakRssKb(bool reset = false) {
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

class HostileReply : public ::testing::Test {
protected:
    TempDir dir;
    TestPki pki{dir.path()};
    IssuedCert cert = pki.issue("server", {.cn = kCn});

    // A server that reads each request and then lets `reply` answer it.
    std::unique_ptr<TlsThreadServer> serve(std::function<void(SSL *)> reply,
                                           std::function<void()> beforeHandshake = {}) {
        return std::make_unique<TlsThreadServer>(
            cert,
            [reply](SSL *ssl) {
                std::string request;
                if (ScriptedTlsServer::readRequest(ssl, &request)) reply(ssl);
            },
            std::move(beforeHandshake));
    }

    struct Outcome {
        setlite_child *tree = nullptr;
        char *reply = nullptr;
        int32_t length = -77;
        int error = 0;
        ~Outcome() { release(); }
        // As every caller does: the tree first, then the buffer is wiped and freed.
        void release() {
            if (tree) setlite_free(tree);
            if (reply) OPENSSL_cleanse(reply, static_cast<size_t>(std::max(length, 0)));
            free(reply);
            tree = nullptr;
            reply = nullptr;
        }
    };

    void exchange(int port, int timeout, Outcome *out) {
        SessionPtr s = loopbackSession(port, fingerprintWords(pki.root()), kCn, timeout);
        s->error = CCC_E_GENERAL;
        out->tree = request(s.get(), kBody.c_str(), 0, &out->reply, &out->length);
        out->error = ccc_error(s.get());
    }
};

TEST_F(HostileReply, HugeDeclaredLengthCostsOnlyWhatArrives) {
    const std::string shortBody(151, 'b');
    auto server = serve([&](SSL *ssl) {
        sendText(ssl, "HTTP/1.0 200 OK\r\nContent-length: 2147483647\r\n\r\n" + shortBody);
    });
    const long before = peakRssKb(true);
    Outcome out;
    exchange(server->port(), 2, &out);
    EXPECT_EQ(out.tree, nullptr);
    EXPECT_EQ(out.error, CCC_E_REQUEST_READ_BODY);
    // The caller still gets the buffer with what did arrive, and its size to wipe.
    ASSERT_NE(out.reply, nullptr);
    ASSERT_GE(out.length, 151);
    EXPECT_LE(out.length, 1 << 20);
    EXPECT_EQ(std::string(out.reply, 151), shortBody);
    EXPECT_EQ(out.reply[out.length], '\0');
    out.release();
    const long after = peakRssKb();
    EXPECT_LT(after - before, 64 * 1024) << "peak RSS grew from " << before << " to " << after << " KiB";
}

TEST_F(HostileReply, LargeRealReplyIsReadWhole) {
    const std::string body = "(CCCserverResponse\n\t:policy (" + std::string(300000, 'p') + ")\n)\n";
    ScriptedTlsServer server(cert, [&](const std::string &) { return withLength(body); });
    Outcome out;
    exchange(server.port(), 5, &out);
    ASSERT_NE(out.tree, nullptr) << out.error;
    ASSERT_EQ(out.length, static_cast<int32_t>(body.size()));
    EXPECT_EQ(std::string(out.reply, body.size()), body);
    EXPECT_EQ(out.reply[out.length], '\0');
}

struct StallCase {
    const char *what;
    std::function<bool(SSL *)> send; // one step of the reply; false when done or the client left
    int error;
    const char *log;
};

// Each server keeps sending for far longer than the exchange may last (or without
// end); the client must hang up first, with the time-out or the header code.
TEST_F(HostileReply, EndlessOrTricklingRepliesAreCutOff) {
    const std::string trickled = withLength(kReplyBody);
    const std::string longLine = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    const StallCase cases[] = {
        {"one byte every 250 ms",
         [&, at = size_t{0}](SSL *ssl) mutable {
             if (at == trickled.size() || !sendText(ssl, trickled.substr(at++, 1))) return false;
             pause(250);
             return true;
         },
         CCC_E_NETWORK_TIMEOUT, "request: no complete reply within 6 seconds"},
        {"endless short header lines", [](SSL *ssl) { return sendText(ssl, "X: y\r\n"); },
         CCC_E_REQUEST_CONTENT_LENGTH, "request: reply header too long (65 lines"},
        {"endless long header lines", [&](SSL *ssl) { return sendText(ssl, longLine); },
         CCC_E_REQUEST_CONTENT_LENGTH, "request: reply header too long (18 lines"},
        {"a header line every 200 ms",
         [](SSL *ssl) {
             pause(200);
             return sendText(ssl, "X: y\r\n");
         },
         CCC_E_NETWORK_TIMEOUT, "request: no complete reply within 6 seconds"},
    };
    for (const StallCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> clientLeft{false};
        auto server = serve([&](SSL *ssl) {
            if (!sendText(ssl, "HTTP/1.0 200 OK\r\n")) return;
            auto step = c.send;
            while (step(ssl)) {
            }
            clientLeft = SSL_write(ssl, "\n", 1) <= 0 || SSL_write(ssl, "\n", 1) <= 0;
        });
        LogCapture log;
        Outcome out;
        exchange(server->port(), 1, &out);
        EXPECT_EQ(out.tree, nullptr);
        EXPECT_EQ(out.error, c.error);
        EXPECT_TRUE(logged(log, c.log)) << c.log;
        server.reset();
        EXPECT_TRUE(clientLeft) << "the server finished before the client gave up";
    }
}

// A server that starts a TLS record and then sends the rest of it one byte at a
// time: the handshake alone must not outlast the exchange's limit.
TEST_F(HostileReply, TricklingHandshakeTimesOut) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length);
    std::atomic<bool> clientLeft{false};
    std::thread server([&] {
        const int fd = accept(listener, nullptr, nullptr);
        // A handshake record header announcing 16 KiB, then a byte every 200 ms.
        const char record[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        bool sent = send(fd, record, sizeof record, MSG_NOSIGNAL) == sizeof record;
        for (int i = 0; sent && i < 16384; ++i) {
            pause(200);
            sent = send(fd, "\x02", 1, MSG_NOSIGNAL) == 1;
        }
        clientLeft = !sent;
        close(fd);
    });
    SessionPtr s = loopbackSession(ntohs(addr.sin_port), fingerprintWords(pki.root()), kCn, 1);
    EXPECT_EQ(ssl_connect(s.get(), 0), -1);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_NETWORK_TIMEOUT);
    ssl_close(s.get());
    server.join();
    close(listener);
    EXPECT_TRUE(clientLeft);
}

std::atomic<int> g_caught{0};
void countSignal(int) {
    ++g_caught;
}

// A signal handled by the thread that waits for the server interrupts its system
// call; with a socket time-out set, Linux does not restart it even under
// SA_RESTART. The exchange must go on as if nothing happened.
TEST_F(HostileReply, SignalsDuringHandshakeHeaderAndBodyDoNotFailTheExchange) {
    const std::string header =
        "HTTP/1.0 200 OK\r\nContent-length: " + std::to_string(kReplyBody.size()) + "\r\n";
    const size_t half = kReplyBody.size() / 2;
    auto server = serve(
        [&](SSL *ssl) {
            sendText(ssl, header.substr(0, 9));
            pause(300); // within the header
            sendText(ssl, header.substr(9) + "\r\n" + kReplyBody.substr(0, half));
            pause(300); // within the body
            sendText(ssl, kReplyBody.substr(half));
            TlsThreadServer::drain(ssl);
        },
        [] { pause(300); }); // within the handshake

    for (int flags : {0, SA_RESTART}) {
        SCOPED_TRACE(flags == 0 ? "handler without SA_RESTART" : "handler with SA_RESTART");
        struct sigaction action {
        }, previous{};
        action.sa_handler = countSignal;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
        g_caught = 0;

        Outcome out;
        std::atomic<bool> done{false};
        std::thread client([&] {
            exchange(server->port(), 5, &out);
            done = true;
        });
        while (!done) {
            pthread_kill(client.native_handle(), SIGUSR1);
            pause(5);
        }
        client.join();
        sigaction(SIGUSR1, &previous, nullptr);

        EXPECT_GT(g_caught, 50);
        ASSERT_NE(out.tree, nullptr) << "error " << out.error;
        EXPECT_EQ(out.error, CCC_E_GENERAL);
        EXPECT_EQ(std::string(out.reply, static_cast<size_t>(out.length)), kReplyBody);
    }
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The test's own servers write to clients that hung up.
    signal(SIGPIPE, SIG_IGN);
    ccc_lib_init();
    const int rc = RUN_ALL_TESTS();
    ccc_lib_destroy();
    return rc;
}
