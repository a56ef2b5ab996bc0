// TLS handshakes against openssl s_server: trust by fingerprint and CN, the
// capturing verification connection, session resumption and the rejection codes.
#include "ccc/ccc.h"
#include "support/CccTestSession.h"
#include "support/LogCapture.h"
#include "support/OpensslServer.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <string>

using namespace testsupport;

namespace {

// The same shared CN that the certificates below are issued for.
const std::string &kCn = kTestCn;

// Each test gets its own directory and PKI, and starts servers on demand through serve, as many as
// it needs.
class TransportTest : public ::testing::Test {
protected:
    TempDir dir;
    TestPki pki{dir.path()};

    // Each server logs to its own numbered file, s_server-1.log then s_server-2.log, so servers
    // started in one test never share a log. Readiness uses EXPECT because gtest's ASSERT cannot
    // be used in a function that returns a value; a server that is not ready is still returned,
    // and the test fails later.
    std::unique_ptr<OpensslServer> serve(const IssuedCert &cert, const std::vector<std::string> &args = {}) {
        auto server = std::make_unique<OpensslServer>(
            cert, dir.file("s_server-" + std::to_string(++servers) + ".log"), args);
        EXPECT_TRUE(server->ready()) << server->output();
        return server;
    }

private:
    // Pre-incremented in serve, so the first log is numbered 1.
    int servers = 0;
};

// ---- The verification connection captures what the server presents ----

class CapturedFingerprint : public TransportTest, public ::testing::WithParamInterface<ChainShape> {};

// For each chain shape, the captured fingerprint must be the words of the certificate the chain
// ends at. Afterwards the verification connection is fully torn down: verify_mode is back to 0,
// there is no socket and there is no TLS object.
TEST_P(CapturedFingerprint, IsTheWordsOfTheSha1WhereTheChainEnds) {
    const IssuedCert cert = pki.issue("server", {.cn = kCn, .shape = GetParam()});
    auto server = serve(cert);
    // What the session expected before is replaced, not compared.
    SessionPtr s = loopbackSession(server->port(), "STALE WORDS", "stale.sentrel.test");

    // Sized by the library's own constants, since ccc_verify writes into both.
    char fingerprint[CCC_FINGERPRINT_LEN], cn[CCC_CN_LEN];
    ASSERT_EQ(ccc_verify(s.get(), fingerprint, cn), 0) << ccc_error_msg(s.get());
    EXPECT_EQ(fingerprint, fingerprintWords(cert.anchor.get()));
    EXPECT_EQ(cn, kCn);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_NONE);
    EXPECT_EQ(s->verify_mode, 0);
    EXPECT_EQ(s->sock, -1);
    EXPECT_EQ(s->ssl, nullptr);
    // The session now expects exactly what it captured.
    EXPECT_STREQ(s->fingerprint, fingerprint);
    EXPECT_STREQ(s->cn, kCn.c_str());
}

// The chain ends at a root after an intermediate, at an intermediate alone, or at a root directly.
INSTANTIATE_TEST_SUITE_P(Chains, CapturedFingerprint,
                         ::testing::Values(ChainShape::LeafIntermediateRoot, ChainShape::LeafIntermediate,
                                           ChainShape::LeafRoot));

// ---- Verify, then connect normally: the TLS session is resumed ----

class Resumption : public TransportTest, public ::testing::WithParamInterface<const char *> {};

// The TLS session saved by the verification connection must be resumed by a normal connect, and
// again by a second one, so a resumed connection leaves the saved session usable. Each round
// checks both the OpenSSL flag and the log line.
TEST_P(Resumption, NormalConnectionAfterVerifyResumesTheSession) {
    const IssuedCert cert = pki.issue("server", {.cn = kCn});
    auto server = serve(cert, {GetParam()});
    SessionPtr s = loopbackSession(server->port());

    char fingerprint[CCC_FINGERPRINT_LEN], cn[CCC_CN_LEN];
    ASSERT_EQ(ccc_verify(s.get(), fingerprint, cn), 0) << ccc_error_msg(s.get());
    ASSERT_NE(s->ssl_session, nullptr);

    for (int round = 0; round < 2; ++round) {
        LogCapture verbose(1);
        ASSERT_EQ(ssl_connect(s.get(), 0), 0) << ccc_error_msg(s.get());
        EXPECT_EQ(SSL_session_reused(s->ssl), 1) << "round " << round;
        EXPECT_TRUE(logged(verbose, "ssl_connect: session reused - yes"));
        ssl_close(s.get());
    }
}

// Each run pins the server to one protocol version, since the two versions resume sessions by
// different mechanisms.
INSTANTIATE_TEST_SUITE_P(Versions, Resumption, ::testing::Values("-tls1_2", "-tls1_3"));

// Resumption skips no check: once the expected CN differs, the resumed connect still fails as a
// changed CN.
TEST_F(TransportTest, ResumedConnectionStillChecksTheCn) {
    const IssuedCert cert = pki.issue("server", {.cn = kCn});
    auto server = serve(cert);
    SessionPtr s = loopbackSession(server->port());
    char fingerprint[CCC_FINGERPRINT_LEN], cn[CCC_CN_LEN];
    ASSERT_EQ(ccc_verify(s.get(), fingerprint, cn), 0);

    snprintf(s->cn, sizeof s->cn, "%s", "other.sentrel.test");
    EXPECT_EQ(ssl_connect(s.get(), 0), -1);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_SSL_CN_CHANGED);
    ssl_close(s.get());
    // A refused server's session is not offered again.
    EXPECT_EQ(s->ssl_session, nullptr);
}

// ---- A normal connection accepts only the approved fingerprint and CN ----

TEST_F(TransportTest, ApprovedFingerprintAndCnConnect) {
    // 255 characters is the longest CN accepted; 256 is refused in the rejection cases below.
    const std::string cn255(255, 'c');
    for (const std::string &name : {kCn, cn255}) {
        const IssuedCert cert = pki.issue("server", {.cn = name});
        auto server = serve(cert);
        SessionPtr s = loopbackSession(server->port(), fingerprintWords(pki.root()), name);
        ASSERT_EQ(ssl_connect(s.get(), 0), 0) << ccc_error_msg(s.get());
        EXPECT_NE(s->ssl, nullptr);
        EXPECT_GE(s->sock, 0);
        EXPECT_EQ(s->local_addr, 0x7f000001u);
        EXPECT_EQ(s->peer_addr, 0x7f000001u);
        ssl_close(s.get());
        EXPECT_EQ(s->ssl, nullptr);
        EXPECT_EQ(s->sock, -1);
    }
}

// spec is the certificate the server presents, expectedCn is the CN the session expects, and log
// is a fragment that must appear among the captured lines.
struct Rejection {
    const char *name;
    CertSpec spec;
    bool approveIntermediate; // approve another certificate than the one the chain ends at
    std::string expectedCn;
    int code;
    const char *log;
};

class Rejected : public TransportTest, public ::testing::WithParamInterface<Rejection> {};

// Each case must fail with its own code and its own log fragment, and must leave no saved session.
// When the code is wrong, the failure message shows how many lines were logged and what the last
// one was.
TEST_P(Rejected, FailsWithItsCode) {
    const Rejection &c = GetParam();
    const IssuedCert cert = pki.issue("server", c.spec);
    auto server = serve(cert);
    const std::string approved =
        fingerprintWords(c.approveIntermediate ? pki.intermediate() : cert.anchor.get());
    SessionPtr s = loopbackSession(server->port(), approved, c.expectedCn);

    LogCapture log;
    EXPECT_EQ(ssl_connect(s.get(), 0), -1);
    EXPECT_EQ(ccc_error(s.get()), c.code)
        << log.texts().size() << " lines, last: " << (log.texts().empty() ? "" : log.texts().back());
    EXPECT_TRUE(logged(log, c.log)) << c.log;
    ssl_close(s.get());
    EXPECT_EQ(s->ssl_session, nullptr);
}

// One character more than the 255 that still connect.
const std::string kCn256(256, 'c');
// Built by appending, so the NUL survives where a string literal would end at it. The NUL sits at
// offset 3 of a 17-byte name, which are the two numbers in its log line.
const std::string kCnWithNul = std::string("pdp") + '\0' + ".sentrel.test";

// CN checks are exact: a difference in case and a prefix one character short both count as a
// changed CN. Expired ended a day ago and NotYetValid starts in two days.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rejected,
    ::testing::Values(
        Rejection{"OtherFingerprint",
                  {.cn = kCn},
                  true,
                  kCn,
                  CCC_E_SSL_FINGERPRINT,
                  "fingerprint mismatch\n\thas: '"},
        Rejection{"SelfSigned",
                  {.cn = kCn, .shape = ChainShape::SelfSigned},
                  false,
                  kCn,
                  CCC_E_SSL_SELF_SIGNED,
                  "preverify: 0 error: 18"},
        Rejection{"Expired",
                  {.cn = kCn, .validFromDays = -30, .validToDays = -1},
                  false,
                  kCn,
                  CCC_E_SSL_CERT_EXPIRED,
                  "preverify: 0 error: 10"},
        Rejection{"NotYetValid",
                  {.cn = kCn, .validFromDays = 2, .validToDays = 30},
                  false,
                  kCn,
                  CCC_E_SSL_CERT_NOT_YET_VALID,
                  "preverify: 0 error: 9"},
        // Its own fingerprint is approved, but no issuer can vouch for its signature.
        Rejection{"LoneLeafWithoutIssuer",
                  {.cn = kCn, .shape = ChainShape::LeafOnly},
                  false,
                  kCn,
                  CCC_E_SSL_LEAF_SIGNATURE,
                  "preverify: 0 error: 21"},
        // Signed by another key than the root it names, and sent with that root.
        Rejection{"ForgedLeaf",
                  {.cn = kCn, .shape = ChainShape::Forged},
                  false,
                  kCn,
                  CCC_E_SSL_CERT_SIGNATURE,
                  "preverify: 0 error: 7"},
        Rejection{"OtherCn",
                  {.cn = "other.sentrel.test"},
                  false,
                  kCn,
                  CCC_E_SSL_CN_CHANGED,
                  "CN mismatch ('other.sentrel.test' 'pdp.sentrel.test')"},
        Rejection{
            "CnDiffersInCase", {.cn = "PDP.sentrel.test"}, false, kCn, CCC_E_SSL_CN_CHANGED, "CN mismatch"},
        Rejection{"CnIsAPrefix", {.cn = "pdp.sentrel.tes"}, false, kCn, CCC_E_SSL_CN_CHANGED, "CN mismatch"},
        Rejection{"CnOf256", {.cn = kCn256}, false, kCn256, CCC_E_SSL_CN_TOO_LONG, "CN is too large (256)"},
        Rejection{
            "CnWithNul", {.cn = kCnWithNul}, false, kCn, CCC_E_SSL_CN_MALFORMED, "null char in CN (3 17)"}),
    [](const auto &info) { return std::string(info.param.name); });

// Expecting the wrong words makes the library refuse the server. The message the session reports
// is its own fingerprint message, not the alert it sent to the server.
TEST_F(TransportTest, MismatchReportsTheFingerprintMessageNotTheAlertWeSent) {
    const IssuedCert cert = pki.issue("server", {.cn = kCn});
    auto server = serve(cert);
    SessionPtr s = loopbackSession(server->port(), "WRONG WORDS", kCn);
    EXPECT_EQ(ssl_connect(s.get(), 0), -1);
    EXPECT_STREQ(ccc_error_msg(s.get()), "The site used an invalid fingerprint");
}

// Even the capturing verification refuses a self-signed or forged chain, which no fingerprint
// approval can make valid. It leaves the output buffers as they were, resets verify_mode and
// closes the socket.
TEST_F(TransportTest, VerifyRejectsWhatNoFingerprintCanApprove) {
    struct Case {
        ChainShape shape;
        int code;
    };
    for (const Case &c : {Case{ChainShape::SelfSigned, CCC_E_SSL_SELF_SIGNED},
                          Case{ChainShape::Forged, CCC_E_SSL_CERT_SIGNATURE}}) {
        const IssuedCert cert = pki.issue("server", {.cn = kCn, .shape = c.shape});
        auto server = serve(cert);
        SessionPtr s = loopbackSession(server->port());
        // Pre-filled so that any write to the outputs would show.
        char fingerprint[CCC_FINGERPRINT_LEN] = "untouched", cn[CCC_CN_LEN] = "untouched";
        EXPECT_EQ(ccc_verify(s.get(), fingerprint, cn), -1);
        EXPECT_EQ(ccc_error(s.get()), c.code);
        EXPECT_STREQ(fingerprint, "untouched");
        EXPECT_EQ(s->verify_mode, 0);
        EXPECT_EQ(s->sock, -1);
    }
}

// ---- The tunnel client's certificate branch ----

class ClientCertificate : public TransportTest {
protected:
    // The server demands a client certificate, checks it against the test root, and aborts the
    // handshake when the check fails.
    std::unique_ptr<OpensslServer> demandingServer() {
        const IssuedCert cert = pki.issue("server", {.cn = kCn});
        // TLS 1.2 so that the server's verdict on our certificate arrives within the handshake.
        return serve(cert, {"-tls1_2", "-Verify", "1", "-CAfile", pki.rootFile(), "-verify_return_error"});
    }

    static void present(ccc_session *s, const IssuedCert &client) {
        // The callers pass a temporary certificate, so the extra references on certificate and key
        // keep both alive after that temporary is gone and only the session's pointers remain.
        X509_up_ref(client.cert.get());
        EVP_PKEY_up_ref(client.key.get());
        s->client_cert = client.cert.get();
        s->client_key = client.key.get();
    }
};

// A client certificate from an unrelated PKI is one the server's root file cannot vouch for, so
// the server rejects it and the session reports the unknown-CA code.
TEST_F(ClientCertificate, ServerRejectingOurCaGivesUnknownCa) {
    auto server = demandingServer();
    TempDir strangerDir;
    TestPki stranger(strangerDir.path());
    SessionPtr s = loopbackSession(server->port(), fingerprintWords(pki.root()), kCn);
    present(s.get(), stranger.issue("client", {.cn = "client", .shape = ChainShape::LeafRoot}));
    EXPECT_EQ(ssl_connect(s.get(), 1), -1);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_SSL_UNKNOWN_CA);
}

// Validity windows are in days from now. Not yet valid and expired each fail with their own code.
// Ten days left connects and asks for renewal, and ninety days left connects without asking, so
// the renewal threshold lies between those two. CCC_E_GENERAL is what a successful connect leaves
// as the error here.
TEST_F(ClientCertificate, ValidityIsCheckedBeforeTheHandshake) {
    auto server = demandingServer();
    struct Case {
        int from, to;
        int rc, code, renew;
    };
    for (const Case &c :
         {Case{1, 60, -1, CCC_E_CERT_NOT_YET_VALID, 0}, Case{-60, -1, -1, CCC_E_CERT_EXPIRED, 0},
          Case{-1, 10, 0, CCC_E_GENERAL, 1}, Case{-1, 90, 0, CCC_E_GENERAL, 0}}) {
        SessionPtr s = loopbackSession(server->port(), fingerprintWords(pki.root()), kCn);
        present(s.get(), pki.issue("client", {.cn = "client",
                                              .shape = ChainShape::LeafRoot,
                                              .validFromDays = c.from,
                                              .validToDays = c.to}));
        EXPECT_EQ(ssl_connect(s.get(), 1), c.rc) << c.from << ".." << c.to;
        EXPECT_EQ(ccc_error(s.get()), c.code) << ccc_error_msg(s.get());
        EXPECT_EQ(s->need_cert_renew, c.renew);
        // Connections with a client certificate are neither resumed nor saved.
        EXPECT_EQ(s->ssl_session, nullptr);
        ssl_close(s.get());
    }
}

} // namespace

// Library set-up and tear-down bracket all tests, and the gtest result becomes the exit code.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ccc_lib_init();
    const int rc = RUN_ALL_TESTS();
    ccc_lib_destroy();
    return rc;
}
