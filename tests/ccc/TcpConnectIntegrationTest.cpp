// The TCP part of a connection: time-outs, refusals, name resolution and the HTTP
// proxy tunnel, against loopback listeners, tinyproxy and a scripted proxy.
#include "TestSupport.h"
#include "Tinyproxy.h"
#include "ccc/ccc.h"
#include "support/CccTestSession.h"
#include "support/LogCapture.h"
#include "support/OpensslServer.h"
#include "support/ScriptedProxy.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

using namespace testsupport;

namespace {

// A reference to the shared test CN, used both for the certificate the fixture issues and for
// every session's expected CN.
const std::string &kCn = kTestCn;

std::string expectedConnect(int port) {
    const std::string target = "127.0.0.1:" + std::to_string(port);
    return "CONNECT " + target + " HTTP/1.0\nHost: " + target + "\n\n";
}

// A loopback listener that never accepts and whose queue is already full, so
// that further connection attempts get no answer.
class SilentListener {
public:
    // The filler's single connect occupies the queue, and nothing ever accepts, so a later attempt
    // to this port gets no answer and a test sees a time-out rather than a refusal.
    SilentListener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(listener_.port()));
        filler_ = socket(AF_INET, SOCK_STREAM, 0);
        connect(filler_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    ~SilentListener() { close(filler_); }
    int port() const { return listener_.port(); }

private:
    testsupport::LoopbackListener listener_{0};
    int filler_ = -1;
};

// Members initialise in declaration order, each from those above it, so reordering them would use
// a member that is not yet built; approved holds the root's fingerprint words, which the sessions
// below expect from the fixture's server.
class TcpConnectTest : public ::testing::Test {
protected:
    TempDir dir;
    TestPki pki{dir.path()};
    IssuedCert cert = pki.issue("server", {.cn = kCn});
    OpensslServer server{cert, dir.file("s_server.log")};
    std::string approved = fingerprintWords(pki.root());

    // The time-out is passed through unchanged, so a test can hand the library 0.
    SessionPtr pdpSession(int timeout = 5) { return loopbackSession(server.port(), approved, kCn, timeout); }
};

TEST_F(TcpConnectTest, RefusedConnectionGives204AndStartsTheAgentOver) {
    SessionPtr s = loopbackSession(freeLoopbackPort(), approved, kCn);
    // A state other than 101, so that the reset after the failed connect is visible.
    s->state = 104;
    LogCapture log;
    EXPECT_EQ(ssl_connect(s.get(), 0), -1);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_NETWORK_CONNECT);
    EXPECT_EQ(s->state, 101);
    EXPECT_TRUE(logged(log, "tcp_connect failed"));
    ssl_close(s.get());
    EXPECT_EQ(s->sock, -1);
}

// A port beyond 16 bits is refused with its number in the log, never cut to
// the port it wraps to (where another server may well listen).
TEST_F(TcpConnectTest, PortsBeyondSixteenBitsAreRefusedNotWrapped) {
    // The low 16 bits equal the live server's port: 4433 gives 69969, and 69969 - 65536 = 4433, so
    // a port cut to 16 bits would reach that server and succeed.
    const int wrapped = server.port() + 65536;
    LogCapture log;
    EXPECT_EQ(ccc_nac_init("127.0.0.1", wrapped, 5, approved.c_str(), kCn.c_str(), "1.0"), nullptr);
    EXPECT_EQ(ccc_init("127.0.0.1", -1, 5, approved.c_str(), kCn.c_str(), "1.0"), nullptr);
    EXPECT_TRUE(logged(log, "port " + std::to_string(wrapped) + " is out of range (1 to 65535)"));

    SessionPtr direct = pdpSession();
    // The port is set after a valid session is built, so ssl_connect's own range check is tested
    // and not only the one in the init calls.
    direct->port = wrapped;
    EXPECT_EQ(ssl_connect(direct.get(), 0), -1);
    EXPECT_EQ(ccc_error(direct.get()), CCC_E_NETWORK_CONNECT);
    SessionPtr proxied = loopbackSession(freeLoopbackPort(), approved, kCn);
    ccc_proxy(proxied.get(), "127.0.0.1", wrapped);
    EXPECT_EQ(ssl_connect(proxied.get(), 0), -1);
    EXPECT_EQ(ccc_error(proxied.get()), CCC_E_NETWORK_CONNECT);
}

TEST_F(TcpConnectTest, UnansweredConnectionTimesOutWith205) {
    SilentListener silent;
    // One second keeps the wait short; the full queue makes the attempt hang until the limit
    // expires, which gives the time-out code rather than the connect code.
    SessionPtr s = loopbackSession(silent.port(), approved, kCn, 1);
    EXPECT_EQ(ssl_connect(s.get(), 0), -1);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_NETWORK_TIMEOUT);
    ssl_close(s.get());
}

TEST_F(TcpConnectTest, TimeoutZeroMeansTenSecondsOnTheSocket) {
    ASSERT_TRUE(server.ready());
    SessionPtr s = pdpSession(0);
    ASSERT_EQ(ssl_connect(s.get(), 0), 0) << ccc_error_msg(s.get());
    // With 0 given, both the receive limit and the send limit must read back as 10 seconds.
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval limit{};
        socklen_t length = sizeof limit;
        ASSERT_EQ(getsockopt(s->sock, SOL_SOCKET, option, &limit, &length), 0);
        EXPECT_EQ(limit.tv_sec, 10);
    }
    ssl_close(s.get());
}

TEST_F(TcpConnectTest, UnresolvableHostGives203) {
    // Names under the reserved .invalid domain never resolve, whatever network the test runs on.
    SessionPtr s(ccc_nac_init("nonexistent.invalid", server.port(), 5, approved.c_str(), kCn.c_str(), "1.0"));
    LogCapture log;
    EXPECT_EQ(ssl_connect(s.get(), 0), -1);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_NETWORK_RESOLVE);
    EXPECT_TRUE(logged(log, "failed to resolve 'nonexistent.invalid'"));
    EXPECT_EQ(s->peer_addr, 0u);
}

TEST_F(TcpConnectTest, LaterConnectionsKeepTheFirstResolvedAddress) {
    ASSERT_TRUE(server.ready());
    SessionPtr s(ccc_nac_init("localhost", server.port(), 5, approved.c_str(), kCn.c_str(), "1.0"));
    ASSERT_EQ(ssl_connect(s.get(), 0), 0) << ccc_error_msg(s.get());
    ssl_close(s.get());
    EXPECT_EQ(s->peer_addr, 0x7f000001u);
    // The name no longer resolves, but the session does not ask again.
    snprintf(s->host, sizeof s->host, "%s", "nonexistent.invalid");
    EXPECT_EQ(ssl_connect(s.get(), 0), 0) << ccc_error_msg(s.get());
    ssl_close(s.get());
}

TEST(SetBlocking, FailsOnAClosedSocket) {
    SessionPtr s = loopbackSession(443);
    // A descriptor of -1 cannot be switched, so the call must report failure.
    s->sock = -1;
    EXPECT_LT(set_blocking(s.get(), 1), 0);
}

// ---- Through a proxy ----

TEST_F(TcpConnectTest, TinyproxyTunnelsToTheServer) {
    if (!haveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    Tinyproxy proxy(dir.path(), server.port());
    ASSERT_TRUE(proxy.ready()) << proxy.output();
    SessionPtr s = pdpSession();
    ccc_proxy(s.get(), "127.0.0.1", proxy.port());
    ASSERT_EQ(ssl_connect(s.get(), 0), 0) << ccc_error_msg(s.get()) << proxy.output();
    ssl_close(s.get());
    // The proxy's output naming the server's port shows that the tunnel went through the proxy
    // rather than straight to the server.
    EXPECT_NE(proxy.output().find("127.0.0.1:" + std::to_string(server.port())), std::string::npos)
        << proxy.output();
}

// An address byte below 100 must reach the proxy as plain decimal: written with
// leading zeros ("010") the proxy reads it as octal and tunnels to another host.
TEST_F(TcpConnectTest, TinyproxyTunnelsToAnAddressWithSmallBytes) {
    if (!haveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    OpensslServer tenth{cert, dir.file("s_server10.log"), {}, "127.0.0.10"};
    ASSERT_TRUE(tenth.ready()) << tenth.output();
    Tinyproxy proxy(dir.path(), tenth.port());
    ASSERT_TRUE(proxy.ready()) << proxy.output();
    SessionPtr s(ccc_nac_init("127.0.0.10", tenth.port(), 5, approved.c_str(), kCn.c_str(), "1.0"));
    ccc_proxy(s.get(), "127.0.0.1", proxy.port());
    ASSERT_EQ(ssl_connect(s.get(), 0), 0) << ccc_error_msg(s.get()) << proxy.output();
    ssl_close(s.get());
}

TEST_F(TcpConnectTest, TinyproxyRefusingThePortFailsTheHandshake) {
    if (!haveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    // The proxy is set up for the port after the server's, or 65534 if the server is on 65535, so
    // it turns the CONNECT away. The reply is skipped and the failure shows as the TLS handshake
    // error, not as a proxy error.
    Tinyproxy proxy(dir.path(), server.port() == 65535 ? 65534 : server.port() + 1);
    ASSERT_TRUE(proxy.ready()) << proxy.output();
    SessionPtr s = pdpSession();
    ccc_proxy(s.get(), "127.0.0.1", proxy.port());
    EXPECT_EQ(ssl_connect(s.get(), 0), -1);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_SSL_CONNECT);
    ssl_close(s.get());
}

// name becomes the test's suffix, reply is sent verbatim by the scripted proxy, and status is what
// proxy_status must hold afterwards.
struct ProxyReply {
    const char *name;
    const char *reply;
    int status; // what the session keeps of the reply's status line
};

class ProxyReplies : public TcpConnectTest, public ::testing::WithParamInterface<ProxyReply> {};

// The reply is skipped up to its empty line whatever it says; the handshake that
// follows decides.
TEST_P(ProxyReplies, AreSkippedAndTheHandshakeFollows) {
    ScriptedProxy proxy(GetParam().reply, server.port());
    ASSERT_TRUE(proxy.listening());
    SessionPtr s = pdpSession();
    ccc_proxy(s.get(), "127.0.0.1", proxy.port());
    ASSERT_EQ(ssl_connect(s.get(), 0), 0) << ccc_error_msg(s.get());
    // Every reply, even a refusal or one with no status line, ends in a finished handshake; only
    // the status the session keeps differs.
    EXPECT_EQ(s->proxy_status, GetParam().status);
    ssl_close(s.get());
    EXPECT_EQ(proxy.request(), expectedConnect(server.port()));
}

// Bare line feeds and carriage returns both work as line ends, and a reply with no status line
// keeps status 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProxyReplies,
    ::testing::Values(
        ProxyReply{"BareLineFeeds", "HTTP/1.0 200 Connection established\nProxy-agent: test\n\n", 200},
        ProxyReply{"CarriageReturns", "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n", 200},
        ProxyReply{"Refusal", "HTTP/1.0 403 Forbidden\r\n\r\n", 403},
        ProxyReply{"NoStatusLine", "Connection established\n\n", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A 407 followed by a hang-up still gets past the proxy step, so the handshake fails and 407 is
// kept. A silent hang-up gives the read error, while an unresolvable proxy name and a port where
// nothing listens each give their own code.
TEST_F(TcpConnectTest, ProxyFailures) {
    struct Case {
        const char *name;
        const char *reply; // null: no proxy listens
        const char *proxyHost;
        int code;
        int status; // the proxy's status the session keeps
    };
    for (const Case &c : {Case{"refuses and hangs up", "HTTP/1.0 407 Proxy Authentication Required\n\n",
                               "127.0.0.1", CCC_E_SSL_CONNECT, 407},
                          Case{"hangs up without an answer", "", "127.0.0.1", CCC_E_PROXY_READ, 0},
                          Case{"cannot be resolved", nullptr, "nonexistent.invalid", CCC_E_PROXY_RESOLVE, 0},
                          Case{"does not listen", nullptr, "127.0.0.1", CCC_E_NETWORK_CONNECT, 0}}) {
        std::unique_ptr<ScriptedProxy> proxy;
        // A null reply starts no proxy, so the session aims at a free port instead.
        if (c.reply) proxy = std::make_unique<ScriptedProxy>(c.reply, 0);
        SessionPtr s = pdpSession();
        ccc_proxy(s.get(), c.proxyHost, proxy ? proxy->port() : freeLoopbackPort());
        EXPECT_EQ(ssl_connect(s.get(), 0), -1) << c.name;
        EXPECT_EQ(ccc_error(s.get()), c.code) << c.name;
        EXPECT_EQ(s->proxy_status, c.status) << c.name;
        ssl_close(s.get());
    }
}

TEST_F(TcpConnectTest, ProxyPortZeroMeansPort80) {
    // Listening on port 80 usually needs privileges, so the test is skipped where the proxy cannot
    // listen there.
    ScriptedProxy proxy("HTTP/1.0 200 OK\n\n", server.port(), 80);
    if (!proxy.listening()) GTEST_SKIP() << "port 80 is not available here";
    SessionPtr s = pdpSession();
    ccc_proxy(s.get(), "127.0.0.1", 0);
    ASSERT_EQ(ssl_connect(s.get(), 0), 0) << ccc_error_msg(s.get());
    ssl_close(s.get());
    EXPECT_EQ(proxy.request(), expectedConnect(server.port()));
}

} // namespace

// Library set-up runs once before all tests and tear-down once after them, so every session lives
// between the two; the gtest result becomes the exit code.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ccc_lib_init();
    const int rc = RUN_ALL_TESTS();
    ccc_lib_destroy();
    return rc;
}
