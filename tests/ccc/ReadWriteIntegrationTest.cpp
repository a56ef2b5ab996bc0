// Byte-exact reads and writes over an open connection, against a TLS server in
// the test that sends, stays silent, hangs up or stops reading on cue.
#include "TestSupport.h"
#include "ccc/ccc.h"
#include "support/CccTestSession.h"
#include "support/LogCapture.h"
#include "support/TestPki.h"
#include "support/TlsThreadServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

const std::string &kCn = kTestCn;

// Each test builds its own PKI and a server certificate for kCn.
class ReadWriteTest : public ::testing::Test {
protected:
    TempDir dir;
    TestPki pki{dir.path()};
    IssuedCert cert = pki.issue("server", {.cn = kCn});

    // EXPECT is used rather than ASSERT because this helper returns a value. The session is
    // returned even when the handshake failed.
    SessionPtr connectTo(const TlsThreadServer &server, int timeout = 5) {
        SessionPtr s = loopbackSession(server.port(), fingerprintWords(pki.root()), kCn, timeout);
        EXPECT_EQ(ssl_connect(s.get(), 0), 0) << ccc_error_msg(s.get());
        return s;
    }
};

// The write result is ignored; the tests check only what the client sees.
void sendText(SSL *ssl, const std::string &text) {
    SSL_write(ssl, text.data(), static_cast<int>(text.size()));
}

// The server sends 30 + 50 + 40 = 120 bytes in three writes. A read of 100 takes all of the first
// two writes and the first 20 bytes of the third.
TEST_F(ReadWriteTest, ReadCollectsExactlyTheCountAcrossRecords) {
    const std::string first(30, 'a'), second(50, 'b'), third(40, 'c');
    TlsThreadServer server(cert, [&](SSL *ssl) {
        for (const auto &part : {first, second, third})
            sendText(ssl, part);
        // Keeps the server side open until the client leaves, so the reads never see a close.
        TlsThreadServer::drain(ssl);
    });
    SessionPtr s = connectTo(server);
    std::string got(100, '\0');
    ASSERT_EQ(read_buf(s.get(), got.data(), 100), 0);
    EXPECT_EQ(got, first + second + third.substr(0, 20));
    // The rest stays for the next read.
    std::string rest(20, '\0');
    ASSERT_EQ(read_buf(s.get(), rest.data(), 20), 0);
    EXPECT_EQ(rest, third.substr(20));
    ssl_close(s.get());
}

// Only 60 of the 100 requested bytes come, then the 1-second time-out expires. read_buf returns
// SSL_ERROR_WANT_READ, whose value 2 appears in its last log line.
TEST_F(ReadWriteTest, ShortReplyThenSilenceGivesWantReadAfterTheTimeout) {
    TlsThreadServer server(cert, [](SSL *ssl) {
        sendText(ssl, std::string(60, 'x'));
        TlsThreadServer::drain(ssl);
    });
    SessionPtr s = connectTo(server, 1);
    LogCapture log;
    std::vector<char> buffer(100);
    EXPECT_EQ(read_buf(s.get(), buffer.data(), 100), SSL_ERROR_WANT_READ);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_SSL_READ);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().func, "read_buf");
    EXPECT_EQ(log.lines().back().text, "read_buf: return with 2");
    ssl_close(s.get());
}

TEST_F(ReadWriteTest, ServerClosingEarlyGivesZeroReturn) {
    // The handler returns after sending 60 bytes, so the connection closes before the client has
    // the 100 it asked for.
    TlsThreadServer server(cert, [](SSL *ssl) { sendText(ssl, std::string(60, 'x')); });
    SessionPtr s = connectTo(server);
    std::vector<char> buffer(100);
    EXPECT_EQ(read_buf(s.get(), buffer.data(), 100), SSL_ERROR_ZERO_RETURN);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_SSL_READ);
    ssl_close(s.get());
}

TEST_F(ReadWriteTest, ReadingNothingCountsAsAFailedRead) {
    TlsThreadServer server(cert, [](SSL *ssl) { TlsThreadServer::drain(ssl); });
    SessionPtr s = connectTo(server);
    char byte;
    // A count of zero is treated as a failure rather than as an empty success.
    EXPECT_NE(read_buf(s.get(), &byte, 0), 0);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_SSL_READ);
    ssl_close(s.get());
}

TEST_F(ReadWriteTest, WriteDeliversEveryByte) {
    std::atomic<size_t> received{0};
    {
        TlsThreadServer server(cert, [&](SSL *ssl) { received = TlsThreadServer::drain(ssl); });
        SessionPtr s = connectTo(server);
        const std::string body(1 << 20, 'w');
        EXPECT_EQ(write_buf(s.get(), body.data(), static_cast<int32_t>(body.size())), 0);
        ssl_close(s.get());
    }
    EXPECT_EQ(received, 1u << 20);
}

// The server never reads, so 64 MiB cannot fit in the socket buffers. The write stalls until the
// 1-second time-out and returns -1. Setting release afterwards lets the server thread end.
TEST_F(ReadWriteTest, WriteToAServerThatStopsReadingGivesUp) {
    std::atomic<bool> release{false};
    TlsThreadServer server(cert, [&](SSL *) {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    SessionPtr s = connectTo(server, 1);
    LogCapture log;
    const std::string body(64 << 20, 'w');
    EXPECT_EQ(write_buf(s.get(), body.data(), static_cast<int32_t>(body.size())), -1);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_SSL_WRITE);
    release = true;
    ssl_close(s.get());
}

// Writing to a connection the server has closed must fail with CCC_E_SSL_WRITE, not kill the
// process with SIGPIPE.
TEST_F(ReadWriteTest, WriteAfterTheServerHungUpFails) {
    // The handler returns at once, closing the connection.
    TlsThreadServer server(cert, [](SSL *) {});
    SessionPtr s = connectTo(server);
    // The 200 ms pause gives the close time to arrive. Early writes may still land in kernel
    // buffers, so up to 20 chunks of 64 KiB are tried before the failure must show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string chunk(64 << 10, 'w');
    int rc = 0;
    for (int i = 0; i < 20 && rc == 0; ++i)
        rc = write_buf(s.get(), chunk.data(), static_cast<int32_t>(chunk.size()));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_SSL_WRITE);
    ssl_close(s.get());
}

} // namespace

// SIGPIPE is left at its default here, so the hung-up-server test relies on the library itself to
// avoid that signal.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ccc_lib_init();
    const int rc = RUN_ALL_TESTS();
    ccc_lib_destroy();
    return rc;
}
