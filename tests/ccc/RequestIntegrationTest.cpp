// The request exchange against a scripted TLS server on loopback: the bytes sent,
// how the reply header and body are read, and which failures leave which code.
#include "TestSupport.h"
#include "ccc/ccc.h"
#include "support/CccTestSession.h"
#include "support/ScriptedTlsServer.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using testsupport::LogCapture;
using testsupport::logged;
using testsupport::ScriptedTlsServer;

const std::string kBody = "(CCCclientRequest\n\t:RequestHeader (\n\t\t:id (0)\n\t)\n)\n";
const std::string kReplyBody = "(CCCserverResponse\n\t:ResponseHeader (\n\t\t:session_id (s1)\n\t)\n)\n";
// An impossible length, so a test can tell whether request_ex ever wrote the length out.
constexpr int32_t kUnset = -77;

// Uses bare line feeds, which the reply reader must accept as well as CR LF.
std::string withLength(const std::string &body) {
    return "HTTP/1.0 200 OK\nContent-length: " + std::to_string(body.size()) + "\n\n" + body;
}

// The PKI and certificate are built once and shared by the whole suite. Each test gets its own
// server and session.
class RequestExchange : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir();
        pki_ = new testsupport::TestPki(dir_->path());
        cert_ = new testsupport::IssuedCert(pki_->issue("pdp"));
    }
    static void TearDownTestSuite() {
        // The objects are deleted in the reverse order of their creation.
        delete cert_;
        delete pki_;
        delete dir_;
    }

    // Running reset here means a test that fails midway still frees its tree, buffer and session.
    void TearDown() override { reset(); }

    // Releases the tree, reply and session of one exchange, for tests that run several.
    void reset() {
        // The tree is freed before the reply buffer.
        if (tree_) setlite_free(tree_);
        free(reply_);
        ccc_destroy(session_);
        // reset runs after each loop case and again in TearDown, so the members are nulled to make
        // the second pass free nothing twice.
        tree_ = nullptr;
        reply_ = nullptr;
        session_ = nullptr;
    }

    // A server answering every request with `reply`, and a session of the given kind
    // that has taken over the server's fingerprint and CN.
    void serve(const std::string &reply, bool agent = true) {
        // The lambda captures the reply by value, so it outlives this call.
        server_ = std::make_unique<ScriptedTlsServer>(*cert_, [reply](const std::string &) { return reply; });
        session_ = agent ? ccc_nac_init("127.0.0.1", server_->port(), 1, nullptr, nullptr, "1.0")
                         : ccc_init("127.0.0.1", server_->port(), 1, nullptr, nullptr, "1.0");
        ASSERT_NE(session_, nullptr);
        char fingerprint[64];
        char cn[256];
        // ccc_verify fills 64- and 256-byte buffers with the server's fingerprint and CN.
        ASSERT_EQ(ccc_verify(session_, fingerprint, cn), 0) << ccc_error_msg(session_);
        // A successful exchange leaves the error alone, so pre-setting CCC_E_GENERAL makes success
        // show as that value.
        session_->error = CCC_E_GENERAL;
    }

    void exchange(const std::string &body = kBody, int32_t useClientCert = 0, int flags = 0) {
        // Both outputs are reset to their sentinels before each call, so a case can tell whether
        // request_ex handed over a buffer.
        reply_ = nullptr;
        replyLength_ = kUnset;
        tree_ = request_ex(session_, body.c_str(), useClientCert, &reply_, &replyLength_, flags);
    }

    std::string replyText() const {
        // The stored length is used rather than strlen, so zero bytes inside a short body are
        // counted.
        return reply_ ? std::string(reply_, static_cast<size_t>(replyLength_)) : "";
    }

    static testsupport::TempDir *dir_;
    static testsupport::TestPki *pki_;
    static testsupport::IssuedCert *cert_;
    std::unique_ptr<ScriptedTlsServer> server_;
    ccc_session *session_ = nullptr;
    setlite_child *tree_ = nullptr;
    char *reply_ = nullptr;
    int32_t replyLength_ = kUnset;
};

testsupport::TempDir *RequestExchange::dir_ = nullptr;
testsupport::TestPki *RequestExchange::pki_ = nullptr;
testsupport::IssuedCert *RequestExchange::cert_ = nullptr;

struct ReplyCase {
    const char *what;
    std::string reply;
    bool parsed;
    int32_t error;       // CCC_E_GENERAL when the exchange succeeds (left as the caller set it)
    int32_t replyLength; // kUnset when no reply buffer is handed over
    std::string body;    // expected reply buffer contents when handed over
};

TEST_F(RequestExchange, ReplyHeaderAndBodyCases) {
    // "X: " plus the 1020-byte pad makes a 1023-character line. With one more 'a' it becomes 1024
    // characters, which ends the header without a line feed, and "(abcde)" is then read as the
    // body.
    const std::string pad(1020, 'a');
    // Lines whose trailing blanks make the header longer than one TLS record: one
    // line starts in the first record and ends in the second.
    std::string acrossRecords = "HTTP/1.0 200 OK\r\n";
    // Each line is 907 or 908 bytes, so 20 of them total 18150 bytes. That is more than the 16 KiB
    // one TLS record carries.
    for (int i = 0; i < 20; ++i)
        acrossRecords +=
            "X-" + std::to_string(i) + ": " + std::string(500, 'v') + std::string(400, ' ') + "\r\n";
    // A length of 4294967303 is 2^32 + 7, so cutting it to 32 bits would give 7; it must be
    // rejected instead. The "abc" length hands over an empty buffer, and the 100-byte short body
    // keeps its 40 missing bytes as zeros.
    const ReplyCase cases[] = {
        {"CR LF endings, any case",
         "HTTP/1.0 200 OK\r\nServer: t\r\nContent-Length: " + std::to_string(kReplyBody.size()) + "\r\n\r\n" +
             kReplyBody,
         true, CCC_E_GENERAL, static_cast<int32_t>(kReplyBody.size()), kReplyBody},
        {"tab and blank before the value", "HTTP/1.0 200 OK\nCONTENT-LENGTH:\t 7\n\n(abcde)", true,
         CCC_E_GENERAL, 7, "(abcde)"},
        {"the last length counts", "HTTP/1.0 200 OK\nContent-length: 3\ncontent-length: 7\n\n(abcde)", true,
         CCC_E_GENERAL, 7, "(abcde)"},
        {"a line of 1023 characters and its line feed", "X: " + pad + "\nContent-length: 7\n\n(abcde)", true,
         CCC_E_GENERAL, 7, "(abcde)"},
        {"1024 characters without a line feed end the header", "Content-length: 7\nX: " + pad + "a(abcde)",
         true, CCC_E_GENERAL, 7, "(abcde)"},
        {"header lines across two records", acrossRecords + "Content-length: 7\r\n\r\n(abcde)", true,
         CCC_E_GENERAL, 7, "(abcde)"},
        {"no length", "HTTP/1.0 200 OK\n\n" + kReplyBody, false, CCC_E_REQUEST_CONTENT_LENGTH, kUnset, ""},
        {"negative length", "HTTP/1.0 200 OK\nContent-length: -5\n\n(abcde)", false,
         CCC_E_REQUEST_CONTENT_LENGTH, kUnset, ""},
        {"length beyond 32 bits", "HTTP/1.0 200 OK\nContent-length: 4294967303\n\n(abcde)", false,
         CCC_E_REQUEST_CONTENT_LENGTH, kUnset, ""},
        {"length abc", "HTTP/1.0 200 OK\nContent-length: abc\n\n(abcde)", false, CCC_E_REQUEST_READ_BODY, 0,
         ""},
        {"body not a set", "HTTP/1.0 200 OK\nContent-length: 5\n\n(abc ", false, CCC_E_REQUEST_PARSE, 5,
         "(abc "},
        {"short body", "HTTP/1.0 200 OK\nContent-length: 100\n\n" + std::string(60, 'x'), false,
         CCC_E_REQUEST_READ_BODY, 100, std::string(60, 'x') + std::string(40, '\0')},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        serve(c.reply);
        exchange();
        EXPECT_EQ(tree_ != nullptr, c.parsed);
        EXPECT_EQ(session_->error, c.error) << ccc_error_msg(session_);
        EXPECT_EQ(replyLength_, c.replyLength);
        EXPECT_EQ(reply_ != nullptr, c.replyLength != kUnset);
        if (reply_) {
            EXPECT_EQ(replyText(), c.body);
            // Every handed-over buffer carries a terminating zero just past its length.
            EXPECT_EQ(reply_[replyLength_], '\0');
        }
        // Without a held connection, request closes the session's connection after every outcome.
        EXPECT_EQ(session_->ssl, nullptr);
        EXPECT_EQ(session_->sock, -1);
        reset();
    }
}

// The request line and its header use bare line feeds. Each logged body must be a line of its own,
// matched exactly as the code writes it.
TEST_F(RequestExchange, SendsOnePostAndLogsBothBodies) {
    LogCapture log;
    serve(withLength(kReplyBody));
    exchange();
    ASSERT_NE(tree_, nullptr);
    uint32_t length = 0;
    const char *name = setlite_getname(tree_, &length);
    EXPECT_EQ(std::string(name, length), "CCCserverResponse");
    EXPECT_EQ(replyText(), kReplyBody);

    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "POST /_SentrelAgent/ccc HTTP/1.0\nContent-length: " +
                               std::to_string(kBody.size()) + "\n\n" + kBody);
    EXPECT_TRUE(logged(log, "Reaquest: \n" + kBody + "\n"));
    EXPECT_TRUE(logged(log, "Response: \n" + kReplyBody + "\n"));
    // The request log line must come from the function named request.
    for (const auto &line : log.lines()) {
        if (line.text.rfind("Reaquest", 0) == 0) {
            EXPECT_EQ(line.func, "request");
        }
    }
}

TEST_F(RequestExchange, RequestLargerThanOneRecordArrivesWhole) {
    serve(withLength(kReplyBody));
    // The 40000-byte pad forces the POST across several TLS records.
    const std::string body = "(CCCclientRequest\n\t:pad (" + std::string(40000, 'p') + ")\n)\n";
    exchange(body);
    ASSERT_NE(tree_, nullptr) << ccc_error_msg(session_);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "POST /_SentrelAgent/ccc HTTP/1.0\nContent-length: " +
                               std::to_string(body.size()) + "\n\n" + body);
}

// The reply "(abc " fails to parse. Neither body may appear in the log even at level 1; only the
// parse-failure notice does.
TEST_F(RequestExchange, QuietFlagsKeepBodiesOutOfTheLog) {
    LogCapture log(1);
    serve(withLength("(abc "));
    exchange("(secret)", 0, CCC_REQ_QUIET_BODY | CCC_REQ_QUIET_REPLY);
    EXPECT_EQ(tree_, nullptr);
    EXPECT_EQ(session_->error, CCC_E_REQUEST_PARSE);
    for (const std::string &text : log.texts()) {
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("(abc"), std::string::npos) << text;
    }
    EXPECT_TRUE(logged(log, "failed to parse response"));
}

TEST_F(RequestExchange, UnparsedBodyIsLoggedAgainOnlyWhenVerbose) {
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        LogCapture log(level);
        serve(withLength("(abc "));
        exchange();
        EXPECT_EQ(session_->error, CCC_E_REQUEST_PARSE);
        const auto texts = log.texts();
        // At level 0 the unparsed body is not logged; at level 1 it appears exactly once, so the
        // count equals the level.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "(abc "), level);
        reset();
    }
}

// An empty reply makes read_line retry SSL_ERROR_WANT_READ three times, give up on the fourth, and
// request then reports a missing length. No buffer is handed over.
TEST_F(RequestExchange, SilentServerGetsThreeRetriesThenNoLength) {
    LogCapture log;
    serve("");
    exchange();
    EXPECT_EQ(tree_, nullptr);
    EXPECT_EQ(session_->error, CCC_E_REQUEST_CONTENT_LENGTH);
    EXPECT_EQ(reply_, nullptr);
    for (int retry = 1; retry <= 3; ++retry) {
        EXPECT_TRUE(logged(log, "read_line: ERROR: got SSL_ERROR_WANT_READ (counter is " +
                                    std::to_string(retry) + ") -> try again..."));
    }
    EXPECT_TRUE(logged(
        log, "read_line: ERROR: got SSL_ERROR_WANT_READ (more than 3 times)... -> abort and return ZERO"));
    EXPECT_TRUE(logged(log, "request: no content-length:"));
}

struct PathCase {
    bool agent;
    int32_t useClientCert;
    std::string path;
};

TEST_F(RequestExchange, PathBySessionKindOnAHeldConnection) {
    const PathCase cases[] = {
        {true, 0, "/_SentrelAgent/ccc"},
        {true, 1, "/_SentrelAgent/ccc"},
        {false, 0, "/clients/"},
        {false, 1, "/cert/renew"},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.path);
        serve(withLength("(ok)"), c.agent);
        // cert_url is set for every case, but only the plain session with a client certificate is
        // expected to post to it. The agent path ignores useClientCert.
        strcpy(session_->cert_url, "/cert/renew");
        // The caller holds the connection, so request neither opens nor closes it and
        // the client-certificate argument only picks the path.
        ASSERT_EQ(ssl_connect(session_, 0), 0);
        session_->hold_connection = 1;
        exchange(kBody, c.useClientCert);
        EXPECT_NE(tree_, nullptr);
        EXPECT_NE(session_->ssl, nullptr);
        ssl_close(session_);
        ASSERT_EQ(server_->requests().size(), 1u);
        // The prefix length covers "POST ", the path and the blank after it: 5 + path length + 1.
        EXPECT_EQ(server_->requests()[0].substr(0, 5 + c.path.size() + 1), "POST " + c.path + " ");
        reset();
    }
}

// A reply without a length fails, yet the held connection stays open; closing it is left to the
// caller.
TEST_F(RequestExchange, HeldConnectionStaysOpenOnFailure) {
    serve("HTTP/1.0 200 OK\n\n");
    ASSERT_EQ(ssl_connect(session_, 0), 0);
    session_->hold_connection = 1;
    exchange();
    EXPECT_EQ(session_->error, CCC_E_REQUEST_CONTENT_LENGTH);
    EXPECT_NE(session_->ssl, nullptr);
    EXPECT_GE(session_->sock, 0);
    ssl_close(session_);
}

TEST_F(RequestExchange, FailedConnectLeavesReplyAlone) {
    LogCapture log;
    // A free port has no listener, so the connect fails before anything is sent.
    session_ = ccc_nac_init("127.0.0.1", testsupport::freeLoopbackPort(), 1, nullptr, nullptr, "1.0");
    ASSERT_NE(session_, nullptr);
    session_->error = CCC_E_GENERAL;
    exchange();
    EXPECT_EQ(tree_, nullptr);
    EXPECT_EQ(session_->error, CCC_E_NETWORK_CONNECT);
    // The outputs still hold the sentinels that exchange set, so request wrote neither of them.
    EXPECT_EQ(replyLength_, kUnset);
    EXPECT_EQ(reply_, nullptr);
    EXPECT_TRUE(logged(log, "request: ssl_connect failed"));
    EXPECT_EQ(session_->sock, -1);
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ccc_lib_init();
    const int rc = RUN_ALL_TESTS();
    ccc_lib_destroy();
    return rc;
}
