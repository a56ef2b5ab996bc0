// Tunnel-client authentication against the simulator's gateway side: user and
// password, the challenge dialogue, certificate logins from a PKCS#12 file and
// from a certificate the host installed, the local limits and the reply faults.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/ClientCerts.h"
#include "support/TunnelHarness.h"

using simtest::GatewaySetup;
using simtest::RunningSim;
using simtest::TunnelClient;

namespace {

// The pair the default simulator accepts: the first test logs in with it, and the same user with
// any other password is refused.
const char kUser[] = "alice";
const char kPassword[] = "correct horse";

// The user-password request exactly as the gateway records it, compared as whole text, so its tabs
// and newlines must match. The first %s takes the scrambled user name; the second shows the
// password field as recorded: "<redacted>" for method 0 and empty for method 2.
const char kUserPassBody[] = "(CCCclientRequest\n\t:RequestHeader (\n\t\t:id (2)\n\t\t:type (UserPass)\n"
                             "\t\t:session_id ()\n\t)\n\t:RequestData (\n\t\t:client_type (SYMBIAN)\n"
                             "\t\t:endpoint_os (SYMBIAN)\n\t\t:username (%s)\n\t\t:password (%s)\n\t)\n)\n";
// The request that answers one challenge prompt. The first %s is the auth session id that the
// previous step returned; the second is the answer as recorded, "<redacted>".
const char kChallengeBody[] =
    "(CCCclientRequest\n\t:RequestHeader (\n\t\t:id (1)\n\t\t:type (MultiChallange)\n"
    "\t\t:session_id ()\n\t)\n\t:RequestData (\n\t\t:client_type (SYMBIAN)\n"
    "\t\t:endpoint_os (SYMBIAN)\n\t\t:auth_session_id (%s)\n\t\t:user_input (%s)\n\t)\n)\n";
// Certificate logins carry no user fields, so this body has no placeholders; the test using it
// reads the user from the record, which takes it from the certificate.
const char kCertAuthBody[] =
    "(CCCclientRequest\n    :RequestHeader (\n        :id (1)\n        :type (CertAuth)\n"
    "        :session_id ()\n    )\n    :RequestData (\n        :client_type (SYMBIAN)\n"
    "        :endpoint_os (SYMBIAN)\n    )\n)\n";

// Fills the two %s of one of the templates above; 2048 bytes holds every body these tests build.
std::string format(const char *templ, const std::string &a, const std::string &b) {
    char buf[2048];
    std::snprintf(buf, sizeof buf, templ, a.c_str(), b.c_str());
    return buf;
}

// Builds the scrambled text the client is expected to send, by running e over a copy of the input.
// The zeroed buffer holds 2n+1 bytes, e is given the input length n, and the result keeps the
// first 2n bytes without the final one. For "alice", n is 5, the buffer is 11 bytes and the result
// is 10 characters.
std::string scrambled(const std::string &plain) {
    std::string buffer(2 * plain.size() + 1, '\0');
    std::copy(plain.begin(), plain.end(), buffer.begin());
    e(reinterpret_cast<unsigned char *>(buffer.data()), static_cast<int32_t>(plain.size()));
    buffer.resize(2 * plain.size());
    return buffer;
}

// A non-null marker that is never dereferenced: presetting the challenge pointer to it lets a test
// tell whether auth wrote that pointer (null, or a prompt) or left it alone.
char *const kUntouched = reinterpret_cast<char *>(0x1);

TEST(TunnelAuth, LogsInWithUserAndPasswordScrambledAndKeptOutOfTheLog) {
    RunningSim sim;
    TunnelClient client(sim);
    ccc_session *s = client.get();
    // The capture has to start before the login so the checks below cover the whole exchange,
    // including the debug trace turned on next.
    simtest::LogCapture log;
    // Level 1 turns on the auth trace that the secret checks need; it is set back to 0 at once so
    // later steps and tests log at their usual level.
    ccc_debug_level = 1;
    char *challenge = kUntouched;
    const int rc = client.auth(0, kUser, kPassword, &challenge);
    ccc_debug_level = 0;
    ASSERT_EQ(rc, 0) << ccc_error_msg(s);
    EXPECT_EQ(challenge, nullptr);
    EXPECT_EQ(ccc_error(s), CCC_E_NONE);
    EXPECT_EQ(std::string(s->session_id).size(), 32u);

    const auto records = sim.records();
    ASSERT_EQ(records.size(), 1u);
    // The record holds the user name scrambled, and the password only as "<redacted>".
    EXPECT_EQ(records[0].body, format(kUserPassBody, scrambled(kUser), "<redacted>"));
    EXPECT_EQ(records[0].user, kUser);
    // Neither the plain password nor the scrambled user or password may reach the log, although
    // the debug trace was on.
    for (const std::string &secret : {std::string(kPassword), scrambled(kPassword), scrambled(kUser)})
        EXPECT_FALSE(log.contains(secret)) << secret;
    EXPECT_TRUE(log.contains("auth: ===auth===")) << "the debug level was on";

    // Saved so the refused step below can be shown to leave the session id as it was.
    const std::string sid = s->session_id;
    EXPECT_EQ(client.auth(0, kUser, "wrong"), -1);
    EXPECT_EQ(ccc_error(s), CCC_E_AUTH_REFUSED);
    EXPECT_STREQ(ccc_error_msg(s), "Wrong user name or password") << "the gateway's text, restored";
    EXPECT_EQ(s->session_id, sid) << "a refused step keeps the session id";
    EXPECT_TRUE(log.contains("auth_parse_is_resp_data: authentication failed: Wrong user name or password"));
    EXPECT_TRUE(log.contains("ccc_auth_step: auth failed"));
}

TEST(TunnelAuth, ChecksFieldLengthsBeforeSendingAnything) {
    RunningSim sim;
    TunnelClient client(sim);
    const std::string n63(63, 'n'), n64(64, 'n');
    // One row per local limit or early failure: method number, first and second fields (user and
    // password, the answer for method 3, the file and its password for method 1), whether a
    // request reached the simulator, the error and an expected log line. At 63 characters a field
    // is sent; at 64 it is refused before anything is sent. Method 2 checks only the user, so a
    // 100-character password is still sent. Method 4 with no certificate installed fails locally.
    const struct {
        unsigned method;
        std::string first, second;
        bool sent;
        int error;
        const char *logged;
    } cases[] = {
        {0, n63, "pw", true, CCC_E_AUTH_REFUSED, nullptr},
        {0, n64, std::string(100, 'p'), false, CCC_E_AUTH_USER_TOO_LONG,
         "create_user_pass_req: user too large (64)"},
        {0, kUser, n63, true, CCC_E_AUTH_REFUSED, nullptr},
        {0, kUser, n64, false, CCC_E_AUTH_PASSWORD_TOO_LONG, "create_user_pass_req: password too large (64)"},
        {2, n64, "", false, CCC_E_AUTH_USER_TOO_LONG, "user too large (64)"},
        {2, kUser, std::string(100, 'p'), true, CCC_E_AUTH_REFUSED, nullptr},
        {3, n63, "", true, CCC_E_AUTH_REFUSED, nullptr},
        {3, n64, "", false, CCC_E_AUTH_ANSWER_TOO_LONG, "create_cr_req: create_cr_req input too large (64)"},
        {5, kUser, kPassword, false, CCC_E_AUTH_METHOD, "auth: unsupporte auth method (5)"},
        {4, "", "", false, CCC_E_MISSING_RSA_TOKEN, nullptr},
        {1, "/nonexistent/client.p12", "pw", false, CCC_E_CERT_OPEN,
         "ccc_read_pkcs12: failed to open p12 file (/nonexistent/client.p12) No such file or directory (2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("method " + std::to_string(c.method) + " " + std::to_string(c.first.size()) + "/" +
                     std::to_string(c.second.size()));
        simtest::LogCapture log;
        // The record count before the step, so a row shows it added exactly one record when sent
        // and none otherwise.
        const size_t before = sim.records().size();
        EXPECT_EQ(client.auth(c.method, c.first, c.second), -1);
        EXPECT_EQ(ccc_error(client.get()), c.error);
        EXPECT_EQ(sim.records().size(), before + (c.sent ? 1 : 0));
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        // Every row logs the generic failure line, whether it failed locally or at the gateway.
        EXPECT_TRUE(log.contains("ccc_auth_step: auth failed"));
        // Only a request that was sent has a recorded body to compare.
        if (!c.sent || c.method == 1) continue;
        const std::string body = sim.records().back().body;
        if (c.method == 0) {
            EXPECT_EQ(body, format(kUserPassBody, scrambled(c.first), "<redacted>"));
        } else if (c.method == 2) {
            // Method 2 sends the user alone; the password slot in the body stays empty.
            EXPECT_EQ(body, format(kUserPassBody, scrambled(c.first), "")) << "no password, whatever follows";
        } else {
            // A challenge answer carries, as its auth session id, the session id the session held
            // when it was sent.
            EXPECT_EQ(body, format(kChallengeBody, client->session_id, "<redacted>"));
        }
    }
}

TEST(TunnelAuth, AnswersAChallengeOfTwoPrompts) {
    GatewaySetup g;
    // Two prompts, each with the answer the gateway expects, so logging in takes three steps:
    // start the dialogue, then answer each prompt.
    g.options.gateway.challenge = {{"PIN:", "1234"}, {"Token code for alice:", "987654"}};
    RunningSim sim(g.options);
    TunnelClient client(sim);
    ccc_session *s = client.get();
    ASSERT_TRUE(client.toAuth()) << ccc_error_msg(s);

    char *challenge = kUntouched;
    // Method 2 starts the dialogue; its password argument is not sent.
    ASSERT_EQ(client.auth(2, kUser, "ignored", &challenge), 0) << ccc_error_msg(s);
    // The challenge points into the session's own prompt field, not at a copy.
    ASSERT_EQ(challenge, s->prompt);
    EXPECT_STREQ(challenge, "PIN:");
    const std::string first = s->session_id;
    EXPECT_EQ(first.size(), 32u);

    // Each answer is sent as method 3 and brings a new session id; the request carries the id of
    // the step before it.
    ASSERT_EQ(client.auth(3, "1234", "", &challenge), 0) << ccc_error_msg(s);
    EXPECT_STREQ(challenge, "Token code for alice:");
    const std::string second = s->session_id;
    EXPECT_NE(second, first);
    EXPECT_EQ(sim.records().back().body, format(kChallengeBody, first, "<redacted>"));

    ASSERT_EQ(client.auth(3, "987654", "", &challenge), 0) << ccc_error_msg(s);
    // No further prompt means login is complete, so the challenge is set to null.
    EXPECT_EQ(challenge, nullptr);
    EXPECT_EQ(sim.records().back().body, format(kChallengeBody, second, "<redacted>"));
    EXPECT_EQ(sim.records().back().user, kUser);
    EXPECT_STREQ(s->prompt, "Token code for alice:") << "the last prompt stays until the next one";
    ASSERT_TRUE(client.finishCycle()) << ccc_error_msg(s);

    TunnelClient wrong(sim);
    // A new client starts its own dialogue; its wrong answer is refused with the gateway's text.
    ASSERT_EQ(wrong.auth(2, kUser, "", &challenge), 0);
    EXPECT_EQ(wrong.auth(3, "0000", "", &challenge), -1);
    EXPECT_EQ(ccc_error(wrong.get()), CCC_E_AUTH_REFUSED);
    EXPECT_STREQ(ccc_error_msg(wrong.get()), "Wrong answer");
}

TEST(TunnelAuth, RefusesMalformedRepliesWithTheirCodes) {
    RunningSim sim;
    TunnelClient client(sim);
    ccc_session *s = client.get();
    // A first login gives the session an id, so each failing row below can show that the id
    // stayed.
    ASSERT_EQ(client.auth(0, kUser, kPassword), 0);
    const std::string sid = s->session_id;
    const std::string prompt64(64, 'x');
    // Each row corrupts the UserPass reply. Faults in ResponseData reset the challenge to null;
    // header faults, missing sections and garbage leave it untouched. Neither "True" nor "trueish"
    // counts as authenticated. The paired rows mark limits: a session_id filled to 128 is refused
    // and to 127 accepted; a prompt filled to 129 is refused, while a scrambled 64-character
    // prompt of 128 characters is accepted.
    const struct {
        std::string fault;
        int rc, error;
        bool challengeCleared;
        const char *message;
    } cases[] = {
        {"set:ResponseData/authn_status=Done", -1, CCC_E_AUTH_UNEXPECTED_AUTHN_STAT, true,
         "Internal error - [CCC_E_AUTH_UNEXPECTED_AUTHN_STAT]"},
        {"fill:ResponseData/authn_status=32", -1, CCC_E_RESP_TOO_LARGE, true, nullptr},
        {"set:ResponseData/is_authenticated=True,set:ResponseData/error_message=" +
             scrambled("Account locked"),
         -1, CCC_E_AUTH_REFUSED, true, "Account locked"},
        {"set:ResponseData/is_authenticated=trueish,set:ResponseData/error_message=", -1, CCC_E_AUTH_REFUSED,
         true, "Authentication failed. Please check your credentials"},
        {"set:ResponseData/is_authenticated=false,fill:ResponseData/error_message=257", -1,
         CCC_E_RESP_OSTRING, true, nullptr},
        {"set:ResponseData/is_authenticated=false", -1, CCC_E_RESP_MISSING, true, nullptr},
        {"header:601", -1, CCC_E_CLIENT_BAD_FORMAT, false, "The client sent a malformed request"},
        {"header:402", -1, CCC_E_CLIENT_INVALID_CERT, false, nullptr},
        {"header:603", -1, CCC_E_CLIENT_DISABLED, false, "The site does not support this client"},
        {"header:505", -1, CCC_E_CERT_AUTH_NOT_ALLOWED, false, nullptr},
        {"header:777", -1, CCC_E_GENERAL, false, nullptr},
        {"omit:ResponseHeader", -1, CCC_E_RESP_MISSING, false, nullptr},
        {"omit:ResponseData", -1, CCC_E_RESP_MISSING, false, nullptr},
        {"omit:ResponseData/session_id", -1, CCC_E_RESP_MISSING, true, nullptr},
        {"fill:ResponseData/session_id=128", -1, CCC_E_RESP_TOO_LARGE, true, nullptr},
        {"garbage", -1, CCC_E_REQUEST_PARSE, false, nullptr},
        {"set:ResponseData/authn_status=continue", -1, CCC_E_RESP_MISSING, true, nullptr},
        {"set:ResponseData/authn_status=continue,fill:ResponseData/prompt=129", -1, CCC_E_RESP_OSTRING, true,
         nullptr},
        {"set:ResponseData/authn_status=continue,set:ResponseData/prompt=" + scrambled(prompt64), 0, 0, false,
         nullptr},
        {"fill:ResponseData/session_id=127", 0, 0, true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault.substr(0, 80));
        // Each call replaces the previous faults; the "UserPass=" prefix limits them to replies of
        // that request type.
        sim.setFaults({"UserPass=" + c.fault});
        const std::string before = s->session_id;
        char *challenge = kUntouched;
        EXPECT_EQ(client.auth(0, kUser, kPassword, &challenge), c.rc);
        EXPECT_EQ(ccc_error(s), c.error);
        if (c.message) {
            EXPECT_STREQ(ccc_error_msg(s), c.message);
        }
        // Accepted replies change the session id and challenge, so the failure checks apply only
        // to refused rows.
        if (c.rc == 0) continue;
        EXPECT_EQ(challenge, c.challengeCleared ? nullptr : kUntouched);
        EXPECT_EQ(s->session_id, before) << "a failed step keeps the session id";
    }
    // The accepted prompt of 128 characters restores to 64 bytes.
    sim.setFaults(
        {"UserPass=set:ResponseData/authn_status=continue,set:ResponseData/prompt=" + scrambled(prompt64)});
    char *challenge = nullptr;
    // The last accepted-prompt row set the challenge during the loop, but this run reads the
    // restored prompt it points to.
    ASSERT_EQ(client.auth(0, kUser, kPassword, &challenge), 0);
    EXPECT_EQ(std::string(challenge), prompt64);
    EXPECT_NE(std::string(s->session_id), sid) << "a continued step takes the new id";
}

// A gateway whose hello has been heard, so that the session knows where to send
// certificate logins.
struct CertLogins : testing::Test {
    // One simulator and one tunnel client per test, with the session hello run by SetUp before
    // each test body.
    RunningSim sim;
    TunnelClient client{sim};
    ccc_session *s = client.get();
    testsupport::TempDir dir;
    // The simulator's state directory from the base options, which certLogin uses to issue
    // certificates.
    const std::string stateDir = simtest::baseOptions().stateDir;

    void SetUp() override { ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s); }
    // Issues a certificate to the spec, installs it in the session and logs in with method 4,
    // which takes no fields.
    int certLogin(const simtest::ClientCertSpec &spec) {
        simtest::installClientCert(s, simtest::issueClientCert(stateDir, spec));
        return client.auth(4, "");
    }
};

TEST_F(CertLogins, AcceptsOnlyCertificatesOfItsOwnCaThatAreValidNow) {
    const long day = 24 * 3600;
    // Each spec gives a user, a validity window relative to now in seconds and a flag for a
    // foreign issuer. The expired one ended a day ago; the one not yet valid starts tomorrow.
    const struct {
        const char *what;
        simtest::ClientCertSpec spec;
        int rc, error;
        const char *message;
    } cases[] = {
        {"good", {}, 0, 0, nullptr},
        {"expired",
         {"alice", -30 * day, -day, false},
         -1,
         CCC_E_CERT_EXPIRED,
         "Your certificate has expired. Check your system time"},
        {"not yet valid",
         {"alice", day, 30 * day, false},
         -1,
         CCC_E_CERT_NOT_YET_VALID,
         "Your certificate is not yet valid. Check your system time"},
        {"foreign",
         {"alice", -day, 30 * day, true},
         -1,
         CCC_E_CLIENT_INVALID_CERT,
         "The site could not validate your certificate"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(certLogin(c.spec), c.rc) << c.what;
        EXPECT_EQ(ccc_error(s), c.error) << c.what;
        if (c.message) {
            EXPECT_STREQ(ccc_error_msg(s), c.message) << c.what;
        }
        // The installed certificate and key are cleared after each exchange, whether it was
        // accepted or refused.
        EXPECT_EQ(s->client_cert, nullptr) << c.what << ": the certificate serves one exchange";
        EXPECT_EQ(s->client_key, nullptr) << c.what;
    }
    const auto records = sim.records();
    // Record 0 is the hello sent by SetUp, so record 1 is the first certificate login, the "good"
    // row.
    EXPECT_EQ(records[1].body, kCertAuthBody);
    EXPECT_EQ(records[1].user, "alice") << "the user is the certificate's name";
    EXPECT_EQ(records.back().type, "CertAuth");

    const size_t before = sim.records().size();
    // The certificate was cleared after the last row, so this attempt fails locally and sends
    // nothing.
    EXPECT_EQ(client.auth(4, ""), -1) << "method 4 again without a new certificate";
    EXPECT_EQ(ccc_error(s), CCC_E_MISSING_RSA_TOKEN);
    EXPECT_EQ(sim.records().size(), before);
}

TEST_F(CertLogins, WarnsOfACertificateThatExpiresWithinAMonth) {
    // Valid from an hour ago for ten days: accepted, and under a month from expiry, so a renewal
    // is reported.
    ASSERT_EQ(certLogin({"alice", -3600, 10 * 24 * 3600, false}), 0) << ccc_error_msg(s);
    EXPECT_EQ(ccc_need_cert_renew(s), 1);
}

TEST_F(CertLogins, ReadsThePkcs12FileOfMethodOne) {
    const auto cert = simtest::issueClientCert(stateDir, {"bob"});
    const std::string both = dir.file("both.p12"), certOnly = dir.file("cert.p12"),
                      keyOnly = dir.file("key.p12"), notP12 = dir.file("not.p12");
    // The file holding both certificate and key, under its password; the failing rows below use
    // the same password apart from the wrong-password row.
    simtest::writeP12(both, cert.cert.get(), cert.key.get(), "p12 secret");
    // A certificate bag that carries a local key id, with no key to match it.
    std::shared_ptr<X509> withId(X509_dup(cert.cert.get()), X509_free);
    // Setting a local key id on a copy gives a certificate that names a key the file does not
    // hold, which is read as "no key".
    X509_keyid_set1(withId.get(), reinterpret_cast<const unsigned char *>("id-1"), 4);
    simtest::writeP12(certOnly, withId.get(), nullptr, "p12 secret");
    simtest::writeP12(keyOnly, nullptr, cert.key.get(), "p12 secret");
    // PEM header text, which is not PKCS#12, so reading it fails as corrupt rather than as
    // unopenable.
    testsupport::writeFile(notP12, "-----BEGIN CERTIFICATE-----\n");

    // A certificate the host installed stays when the file cannot be used.
    const auto held = simtest::issueClientCert(stateDir, {"held"});
    // Installed before the failing reads; each read that fails must leave this certificate in
    // place.
    simtest::installClientCert(s, held);
    const struct {
        const char *what;
        std::string path, password;
        int error;
    } failing[] = {
        {"wrong password", both, "guess", CCC_E_CERT_PASSWORD},
        {"no such file", dir.file("missing.p12"), "p12 secret", CCC_E_CERT_OPEN},
        {"not PKCS#12", notP12, "p12 secret", CCC_E_CERT_CORRUPT},
        {"no key", certOnly, "p12 secret", CCC_E_CERT_NO_KEY},
        {"no certificate", keyOnly, "p12 secret", CCC_E_CERT_NO_CERT},
    };
    const size_t before = sim.records().size();
    for (const auto &c : failing) {
        EXPECT_EQ(client.auth(1, c.path, c.password), -1) << c.what;
        EXPECT_EQ(ccc_error(s), c.error) << c.what;
        EXPECT_EQ(s->client_cert, held.cert.get()) << c.what;
    }
    // Every failure happens while reading the file, before any request is sent.
    EXPECT_EQ(sim.records().size(), before) << "nothing is sent";

    // These two steps take the session from after its hello through location to the authentication
    // point again.
    ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE);
    ASSERT_EQ(ccc_iter(s), CCC_I_AUTH);
    // The file's certificate is for "bob", and the record shows the gateway took the user from it.
    ASSERT_EQ(client.auth(1, both, "p12 secret"), 0) << ccc_error_msg(s);
    EXPECT_EQ(sim.records().back().user, "bob");
    EXPECT_EQ(s->client_cert, nullptr);
    ASSERT_TRUE(client.finishCycle()) << "the certificate login opened a session: " << ccc_error_msg(s);
}

TEST(TunnelAuthCertificates, AGatewayWithoutCertificateLoginsSaysSo) {
    GatewaySetup g;
    // The gateway refuses certificate logins in its reply; the client maps that refusal to its own
    // error and text.
    g.options.gateway.certAuth = false;
    RunningSim sim(g.options);
    TunnelClient client(sim);
    // The hello comes first, so the session knows where to send the certificate login.
    ASSERT_EQ(ccc_iter(client.get()), CCC_I_CONTINUE);
    simtest::installClientCert(client.get(), simtest::issueClientCert(g.options.stateDir));
    EXPECT_EQ(client.auth(4, ""), -1);
    EXPECT_EQ(ccc_error(client.get()), CCC_E_CERT_AUTH_NOT_ALLOWED);
    EXPECT_STREQ(ccc_error_msg(client.get()), "The server does not support certificate authentication");
}

} // namespace
