// Certificate enrollment and renewal against the simulator's gateway side, with
// the real PKCS#12 files it issues: what is written, what is sent, what stays
// out of the log, and that a failed renewal keeps the old file whole.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "support/ClientCerts.h"
#include "support/TunnelHarness.h"

using simtest::GatewaySetup;
using simtest::RunningSim;
using simtest::TunnelClient;

namespace {

// Drives ccc_enroll, ccc_enroll_ex and ccc_renew against a RunningSim and checks the PKCS#12 files
// they leave by opening them with OpenSSL. The Enrollment fixture starts a gateway that knows
// one-time registration keys for alice and bob. The Renewal fixture instead writes bob's file from
// a certificate issued by the simulator's CA before each test. Each case compares the session's
// error code, the number of requests the simulator recorded before and after the call, and the
// bytes on disk, so a failure must leave both the record count and the file as its table row says.
// The constants are the shared registration key, the password and a key the gateway does not know.
const char kRegKey[] = "reg-key-0123456789";
const char kPassword[] = "Secr3tPass";
const char kUnknown[] = "not-a-registration-key";

// Shared pointers with OpenSSL free functions as deleters, so the parts outlive the PKCS12 object
// they were parsed from; all three stay null when the file does not open.
struct P12Contents {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
    std::shared_ptr<STACK_OF(X509)> chain;
};

// The buffer holds the input followed by zero bytes, room for twice its length plus one; after e
// has run on it, it is cut to exactly twice the input length. The result is only searched for in
// log lines, so neither form of a secret may appear there.
std::string scrambled(const std::string &plain) {
    std::string buffer(2 * plain.size() + 1, '\0');
    std::copy(plain.begin(), plain.end(), buffer.begin());
    e(reinterpret_cast<unsigned char *>(buffer.data()), static_cast<int32_t>(plain.size()));
    buffer.resize(2 * plain.size());
    return buffer;
}

// What the file holds when opened with password; empty parts when it does not open.
P12Contents openP12(const std::string &path, const std::string &password) {
    P12Contents out;
    // A missing or unreadable file gives a null p12 and so an empty result, never a failure of the
    // test itself.
    FILE *f = std::fopen(path.c_str(), "rb");
    PKCS12 *p12 = f ? d2i_PKCS12_fp(f, nullptr) : nullptr;
    if (f) std::fclose(f);
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *chain = nullptr;
    // PKCS12_parse returns 1 only when the password checks out; with any other result the
    // out-parameters are not adopted and the result stays empty.
    if (p12 && PKCS12_parse(p12, password.c_str(), &key, &cert, &chain) == 1) {
        out.key.reset(key, EVP_PKEY_free);
        out.cert.reset(cert, X509_free);
        // The chain holds certificates of its own, so each is freed with the stack rather than
        // only the stack.
        out.chain.reset(chain, [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    }
    // PKCS12_free takes a null pointer, which covers the cases where the file did not open or did
    // not decode.
    PKCS12_free(p12);
    return out;
}

// Reads the CA certificate that the simulator keeps in its state directory; a null pointer comes
// back when ca.crt is absent.
std::shared_ptr<X509> simulatorCa() {
    FILE *f = std::fopen((simtest::baseOptions().stateDir + "/ca.crt").c_str(), "r");
    X509 *ca = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return {ca, X509_free};
}

std::string commonName(X509 *cert) {
    char cn[256] = {0};
    // The subject's CN is copied into a zero-filled 256-byte buffer, so a certificate without a CN
    // gives an empty string and a longer one is cut to fit.
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    return cn;
}

// The file opens with the password, its certificate is the simulator CA's and
// names user, and the CA's certificate travels with it.
void expectIssuedFile(const std::string &path, const std::string &user) {
    const P12Contents p12 = openP12(path, kPassword);
    ASSERT_TRUE(p12.key && p12.cert) << path << " does not open with the password";
    const auto ca = simulatorCa();
    // X509_verify with the CA's public key returns 1 only for a signature made by the CA's key.
    EXPECT_EQ(X509_verify(p12.cert.get(), X509_get0_pubkey(ca.get())), 1) << "signed by the CA";
    EXPECT_EQ(X509_check_private_key(p12.cert.get(), p12.key.get()), 1);
    EXPECT_EQ(commonName(p12.cert.get()), user);
    // Exactly one extra certificate is expected, and the next check requires it to be the CA
    // itself.
    ASSERT_EQ(sk_X509_num(p12.chain.get()), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(p12.chain.get(), 0), ca.get()), 0);
    // A wrong password must not open the file at all, so the issued file is protected rather than
    // stored in the clear.
    EXPECT_TRUE(openP12(path, "Wr0ngPass").cert == nullptr);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner's read and write bits may be set: 0600, with no group or other access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Counts every entry of the directory, symbolic links included, to show that no leftover temporary
// file exists beside the expected ones.
size_t entriesIn(const std::string &dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

// Each test gets a fresh gateway, tunnel client and session; s is the raw session handle that the
// ccc_ calls take.
struct Enrollment : testing::Test {
    GatewaySetup g;
    std::unique_ptr<RunningSim> sim;
    std::unique_ptr<TunnelClient> client;
    ccc_session *s = nullptr;
    // Declared after g, so g.dir exists when the path is built.
    const std::string p12 = g.dir.file("alice.p12");

    void SetUp() override {
        // Two registration keys, so that a key spent or wasted in one case does not spoil the
        // enrollment of the other user.
        g.options.gateway.regKeys = {{"alice", kRegKey}, {"bob", "bobs-key"}};
        sim = std::make_unique<RunningSim>(g.options);
        client = std::make_unique<TunnelClient>(*sim);
        s = client->get();
    }
    // The number of requests the gateway has recorded so far, compared before and after a call to
    // tell whether it sent anything.
    size_t sent() { return sim->records().size(); }
};

TEST_F(Enrollment, EnrollsThenRenewsWithRealFilesAndKeepsSecretsOutOfTheLog) {
    simtest::LogCapture log;
    // Debug level 1 makes the library log the result codes that the checks below look for.
    ccc_debug_level = 1;
    ASSERT_EQ(ccc_enroll(s, kRegKey, p12.c_str(), kPassword), 0) << ccc_error_msg(s);
    EXPECT_EQ(ccc_error(s), CCC_E_NONE);
    expectIssuedFile(p12, "alice");
    const auto enrolled = openP12(p12, kPassword);

    auto records = sim->records();
    // One request for one enrollment: nothing else reached the gateway.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, "CertEnrollmentRequest");
    EXPECT_EQ(records[0].user, "alice");
    // The recorded body must show both secret fields as <redacted> rather than their values.
    EXPECT_NE(records[0].body.find("    \t:regkey (<redacted>)\n    \t:password (<redacted>)\n"),
              std::string::npos)
        << records[0].body;

    // A registration key serves once; the file is not touched by the refusal.
    const std::string again = g.dir.file("again.p12");
    EXPECT_EQ(ccc_enroll(s, kRegKey, again.c_str(), kPassword), -1);
    // The gateway refuses the spent key, and that refusal is reported as a malformed registration
    // key.
    EXPECT_EQ(ccc_error(s), CCC_E_ENROLL_REG_KEY_MALFORMED);
    EXPECT_FALSE(std::filesystem::exists(again));

    // Renewal through a symbolic link replaces the file it names.
    const std::string link = g.dir.file("current.p12");
    // The renewal is handed the link, not the file, so the check at the end can show that the link
    // survives and its target was replaced.
    ASSERT_EQ(symlink(p12.c_str(), link.c_str()), 0);
    ASSERT_EQ(ccc_renew(s, link.c_str(), kPassword), 0) << ccc_error_msg(s);
    // Logging is switched off before the log is searched, so the search itself adds nothing to it.
    ccc_debug_level = 0;
    EXPECT_TRUE(log.contains("enrollment error (0)")) << "every code is logged at debug level";
    EXPECT_TRUE(log.contains("ccc_renew: renewal error (0)"));
    // No line may hold the password or the scrambled form of either secret.
    for (const auto &line : log.lines()) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(scrambled(kPassword)), std::string::npos) << line;
        EXPECT_EQ(line.find(scrambled(kRegKey)), std::string::npos) << line;
    }
    EXPECT_EQ(ccc_error(s), CCC_E_NONE);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    expectIssuedFile(p12, "alice");
    const auto renewed = openP12(p12, kPassword);
    // A different certificate with an equal key: renewal re-certifies the key already in the file
    // rather than making a new one.
    EXPECT_NE(X509_cmp(renewed.cert.get(), enrolled.cert.get()), 0) << "a new certificate";
    EXPECT_EQ(EVP_PKEY_eq(renewed.key.get(), enrolled.key.get()), 1) << "for the same key";
    // Two entries: alice.p12 and the current.p12 link, since again.p12 was never created.
    EXPECT_EQ(entriesIn(g.dir.path()), 2u) << "no temporary file is left behind";

    records = sim->records();
    // Three requests: the enrollment, the refused second enrollment and the renewal, the last at
    // index 2.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].type, "CertRenewalRequest");
    EXPECT_EQ(records[2].user, "alice");
    EXPECT_NE(records[2].body.find("\t\t:binary (<redacted>)\n\t\t:password (<redacted>)\n"),
              std::string::npos)
        << records[2].body;
}

TEST_F(Enrollment, RefusesBadArgumentsAndRepliesWithTheirCodes) {
    // A file already in place, which must survive every case below unchanged.
    testsupport::writeFile(p12, "already here");
    const std::string fresh = g.dir.file("fresh.p12");
    // Lengths at the limits: 63 characters gets through to the gateway while 64 is refused before
    // sending, for the registration key and, with password64 (3 plus 61 characters), for the
    // password.
    const std::string key63(63, 'k'), key64(64, 'k'), password64 = "aB3" + std::string(61, 'x');
    // Each row gives the arguments, the faults the simulator applies to its reply, the error code
    // expected, and whether a request should reach the gateway.
    const struct {
        const char *what;
        const char *regKey, *path, *password;
        std::vector<std::string> faults;
        int error;
        bool sends;
    } cases[] = {
        {"file exists", kRegKey, p12.c_str(), kPassword, {}, CCC_E_ENROLL_FILE_EXISTS, false},
        {"registration key of 63",
         key63.c_str(),
         fresh.c_str(),
         kPassword,
         {},
         CCC_E_ENROLL_REG_KEY_MALFORMED,
         true},
        {"registration key of 64",
         key64.c_str(),
         fresh.c_str(),
         kPassword,
         {},
         CCC_E_ENROLL_REG_KEY_TOO_LONG,
         false},
        {"password of 64",
         kRegKey,
         fresh.c_str(),
         password64.c_str(),
         {},
         CCC_E_ENROLL_PASSWORD_TOO_LONG,
         false},
        {"no registration key", nullptr, fresh.c_str(), kPassword, {}, CCC_E_ENROLL, false},
        {"no directory", "bobs-key", "/nonexistent-dir/x.p12", kPassword, {}, CCC_E_ENROLL_OPEN, false},
        // An unknown key gets :error_code 1; the faults make the rest of the reply.
        {"server error",
         kUnknown,
         fresh.c_str(),
         kPassword,
         {"CertEnrollmentRequest=set:ResponseData/error_code=2"},
         CCC_E_ENROLL_SERVER,
         true},
        {"unknown error",
         kUnknown,
         fresh.c_str(),
         kPassword,
         {"CertEnrollmentRequest=set:ResponseData/error_code=5"},
         CCC_E_ENROLL_UNEXPECTED,
         true},
        {"no error code",
         kUnknown,
         fresh.c_str(),
         kPassword,
         {"CertEnrollmentRequest=omit:ResponseData/error_code"},
         CCC_E_RESP_MISSING,
         true},
        {"malformed error code",
         kUnknown,
         fresh.c_str(),
         kPassword,
         {"CertEnrollmentRequest=set:ResponseData/error_code=1234567890"},
         CCC_E_RESP_INT,
         true},
        {"no file",
         kUnknown,
         fresh.c_str(),
         kPassword,
         {"CertEnrollmentRequest=set:ResponseData/error_code=0"},
         CCC_E_RESP_MISSING,
         true},
        {"not a PKCS#12 file",
         kUnknown,
         fresh.c_str(),
         kPassword,
         {"CertEnrollmentRequest=set:ResponseData/error_code=0,set:ResponseData/binary=0a0b0c"},
         CCC_E_ENROLL_UNEXPECTED,
         true},
        {"no reply",
         kUnknown,
         fresh.c_str(),
         kPassword,
         {"CertEnrollmentRequest=close"},
         CCC_E_REQUEST_CONTENT_LENGTH,
         true},
    };
    for (const auto &c : cases) {
        // Faults are replaced for each case, so an empty list clears those of the previous row.
        sim->setFaults(c.faults);
        const size_t before = sent();
        EXPECT_EQ(ccc_enroll(s, c.regKey, c.path, c.password), -1) << c.what;
        EXPECT_EQ(ccc_error(s), c.error) << c.what << ": " << ccc_error_msg(s);
        // Compares the record count, so checks made locally must not send, and reply errors must
        // come after a request.
        EXPECT_EQ(sent() > before, c.sends) << c.what;
        // No case may create the target file, whatever step it fails in.
        EXPECT_FALSE(std::filesystem::exists(fresh)) << c.what;
    }
    // The file-exists refusal left the existing content alone.
    EXPECT_EQ(testsupport::readFile(p12), "already here");
    // A null password is caught as an internal error with this exact message.
    EXPECT_EQ(ccc_enroll(s, kRegKey, fresh.c_str(), nullptr), -1);
    EXPECT_STREQ(ccc_error_msg(s), "Internal error - null reg_key and/or password");
    EXPECT_EQ(ccc_enroll(nullptr, kRegKey, fresh.c_str(), kPassword), -1);
    // Only alice.p12 remains: fresh.p12 was never written and no temporary file remains from any
    // failed case.
    EXPECT_EQ(entriesIn(g.dir.path()), 1u) << "no temporary file is left behind";

    // The path that could not be written cost bob's one-time key nothing.
    sim->setFaults({});
    const std::string bobs = g.dir.file("bob.p12");
    // bob's key was only used by the row whose directory does not exist; enrolling with it now
    // succeeds, so that failure happened before the key reached the gateway.
    EXPECT_EQ(ccc_enroll(s, "bobs-key", bobs.c_str(), kPassword), 0) << ccc_error_msg(s);
    expectIssuedFile(bobs, "bob");
    // Removed so the directory counts of later checks are not changed by it.
    std::filesystem::remove(bobs);

    // With CCC_ENROLL_REPLACE the existing "already here" file is overwritten by a valid issued
    // file, unlike the plain ccc_enroll refusal above.
    EXPECT_EQ(ccc_enroll_ex(s, kRegKey, p12.c_str(), kPassword, CCC_ENROLL_REPLACE), 0) << ccc_error_msg(s);
    expectIssuedFile(p12, "alice");
}

// A file that appears at the path while the gateway answers (after the check
// for an existing one) is not overwritten either. The log hook creates it at the
// moment the reply has been read.
std::string racePath;
// Installed as the log function: it writes the file only when the library logs the enrollment
// result, which happens after the reply arrives and after the check for an existing file, and
// ignores every other message.
int createFileOnReply(const char *, unsigned long, const char *fmt, ...) {
    if (std::string(fmt) == "enrollment error (%d)") testsupport::writeFile(racePath, "written meanwhile");
    return 0;
}

TEST_F(Enrollment, NeverOverwritesAFileThatAppearedMeanwhile) {
    // The hook takes no context argument, so the path reaches it through this global, set before
    // the hook is installed.
    racePath = p12;
    setLogfunc(createFileOnReply);
    // Without debug level 1 the result line is not logged and the hook would never fire.
    ccc_debug_level = 1;
    const int rc = ccc_enroll(s, kRegKey, p12.c_str(), kPassword);
    ccc_debug_level = 0;
    // The hook and debug level are restored before any assertion can end the test early.
    setLogfunc(nullptr);
    EXPECT_EQ(rc, -1);
    // The final write notices the file that appeared and refuses, rather than overwriting it.
    EXPECT_EQ(ccc_error(s), CCC_E_ENROLL_FILE_EXISTS);
    EXPECT_EQ(testsupport::readFile(p12), "written meanwhile");
    // One entry, the file the hook wrote: nothing the library prepared for the write remains.
    EXPECT_EQ(entriesIn(g.dir.path()), 1u) << "no temporary file is left behind";
}

// Renewal of a file issued by the simulator's CA under kPassword.
struct Renewal : testing::Test {
    // Members are initialised in declaration order, so s can take the session from client, and p12
    // can take its path from dir.
    RunningSim sim;
    TunnelClient client{sim};
    ccc_session *s = client.get();
    testsupport::TempDir dir;
    const std::string p12 = dir.file("bob.p12");
    std::string original;

    void SetUp() override {
        // A fresh certificate for bob from the simulator's CA, so the gateway accepts it for
        // renewal.
        const auto cert = simtest::issueClientCert(simtest::baseOptions().stateDir, {"bob"});
        simtest::writeP12(p12, cert.cert.get(), cert.key.get(), kPassword);
        // The exact bytes before any renewal, for checks that a failure changed nothing.
        original = testsupport::readFile(p12);
    }
    size_t sent() { return sim.records().size(); }
};

TEST_F(Renewal, SendsFilesBelowTheSizeLimitOnly) {
    // DER ends where its outer length says, so padding keeps the file readable.
    const struct {
        size_t size;
        int rc, error;
    } cases[] = {{131071, 0, CCC_E_NONE}, {131072, -1, CCC_E_RENEW_TOO_BIG}};
    for (const auto &c : cases) {
        std::string padded = original;
        // Zero bytes appended after the DER data, growing the file to the size under test.
        padded.resize(c.size, '\0');
        testsupport::writeFile(p12, padded);
        const size_t before = sent();
        EXPECT_EQ(ccc_renew(s, p12.c_str(), kPassword), c.rc) << c.size;
        EXPECT_EQ(ccc_error(s), c.error) << c.size;
        // One request on success and none on refusal, which happens locally.
        EXPECT_EQ(sent(), before + (c.rc == 0 ? 1 : 0)) << c.size;
        if (c.rc == 0) {
            expectIssuedFile(p12, "bob");
        } else {
            EXPECT_EQ(testsupport::readFile(p12), padded);
        }
    }
}

// The :binary of a reply: PKCS#12 bytes in reverse order, in hexadecimal.
std::string replyBinary(X509 *cert, EVP_PKEY *key, bool mac) {
    // No extra certificates and default encryption and iteration settings; a MAC iteration count
    // of -1 builds the file with no MAC, 0 with the default one. A null key gives a file with only
    // the certificate.
    PKCS12 *p12 = PKCS12_create(kPassword, "x", key, cert, nullptr, 0, 0, 0, mac ? 0 : -1, 0);
    unsigned char *der = nullptr;
    // i2d_PKCS12 allocates der itself; a failed build gives length 0 and an empty string.
    const int length = p12 ? i2d_PKCS12(p12, &der) : 0;
    PKCS12_free(p12);
    std::string hex;
    // Reads from the last byte to the first, so bytes 30 82 at the start of the DER end the string
    // as "8230".
    for (int i = length - 1; i >= 0; --i) {
        char two[3];
        snprintf(two, sizeof two, "%02x", der[i]);
        hex += two;
    }
    OPENSSL_free(der);
    return hex;
}

TEST_F(Renewal, FailuresLeaveTheOldFileWhole) {
    const std::string foreign = dir.file("foreign.p12"), notP12 = dir.file("not.p12");
    // A certificate for eve, written to its own file with the same password, so that it opens
    // locally and only the gateway refuses it.
    const auto other = simtest::issueClientCert(simtest::baseOptions().stateDir, {"eve", -3600, 3600, true});
    simtest::writeP12(foreign, other.cert.get(), other.key.get(), kPassword);
    testsupport::writeFile(notP12, "not a certificate file");
    const std::string password64 = "aB3" + std::string(61, 'x');
    const auto bobs = simtest::issueClientCert(simtest::baseOptions().stateDir, {"bob"});
    const std::string certOnly = replyBinary(bobs.cert.get(), nullptr, false);
    const std::string withoutMac = replyBinary(bobs.cert.get(), bobs.key.get(), false);
    // An empty string would mean PKCS12_create failed, and the two MAC rows would then test
    // nothing.
    ASSERT_FALSE(certOnly.empty() || withoutMac.empty());
    const struct {
        const char *what;
        std::string path;
        const char *password;
        std::vector<std::string> faults;
        int error;
        bool sends;
    } cases[] = {
        {"wrong password", p12, "Wr0ngPass", {}, CCC_E_CERT_PASSWORD, false},
        {"no file", dir.file("missing.p12"), kPassword, {}, CCC_E_CERT_OPEN, false},
        {"not PKCS#12", notP12, kPassword, {}, CCC_E_CERT_CORRUPT, false},
        {"not the gateway's certificate", foreign, kPassword, {}, CCC_E_RENEW_REFUSED, true},
        {"server error",
         p12,
         kPassword,
         {"CertRenewalRequest=set:ResponseData/error_code=2"},
         CCC_E_RENEW_SERVER,
         true},
        {"other error",
         p12,
         kPassword,
         {"CertRenewalRequest=set:ResponseData/error_code=7"},
         CCC_E_RENEW_REFUSED,
         true},
        {"no file in the reply",
         p12,
         kPassword,
         {"CertRenewalRequest=omit:ResponseData/binary"},
         CCC_E_RESP_MISSING,
         true},
        {"not PKCS#12 in the reply",
         p12,
         kPassword,
         {"CertRenewalRequest=set:ResponseData/binary=00ff"},
         CCC_E_RENEW_UNEXPECTED,
         true},
        {"no reply", p12, kPassword, {"CertRenewalRequest=close"}, CCC_E_REQUEST_CONTENT_LENGTH, true},
        {"only a certificate, no MAC",
         p12,
         kPassword,
         {"CertRenewalRequest=set:ResponseData/binary=" + certOnly},
         CCC_E_RENEW_UNEXPECTED,
         true},
        {"no MAC",
         p12,
         kPassword,
         {"CertRenewalRequest=set:ResponseData/binary=" + withoutMac},
         CCC_E_RENEW_UNEXPECTED,
         true},
    };
    // Each row must fail, report its code, send or not as listed, and leave the named file byte
    // for byte as it was before the call.
    for (const auto &c : cases) {
        sim.setFaults(c.faults);
        // Read before the call, so a row's file is compared with itself even when an earlier row
        // touched others.
        const std::string before = testsupport::readFile(c.path);
        const size_t records = sent();
        EXPECT_EQ(ccc_renew(s, c.path.c_str(), c.password), -1) << c.what;
        EXPECT_EQ(ccc_error(s), c.error) << c.what << ": " << ccc_error_msg(s);
        EXPECT_EQ(sent() > records, c.sends) << c.what;
        EXPECT_EQ(testsupport::readFile(c.path), before) << c.what;
    }
    EXPECT_EQ(ccc_renew(nullptr, p12.c_str(), kPassword), -1);
    // Three entries: bob.p12, foreign.p12 and not.p12, as missing.p12 was never created and no
    // temporary file was left.
    EXPECT_EQ(entriesIn(dir.path()), 3u);
    // The old file still logs in.
    sim.setFaults({});
    // After all the failures, bob's original file still renews, with the faults cleared.
    ASSERT_EQ(ccc_renew(s, p12.c_str(), kPassword), 0) << ccc_error_msg(s);
}

// A file-size limit makes the write of the renewed file stop part-way, as a full
// disk would, also for root.
TEST_F(Renewal, AWriteThatStopsPartWayKeepsTheOldFile) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignoring it
    // makes the write fail instead.
    sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 1024 bytes is below the size of a renewed file, so the write stops part-way; the hard limit
    // is kept, so this applies to root too.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int rc = ccc_renew(s, p12.c_str(), kPassword);
    // Limit and handler are restored before any assertion, so a failing check cannot leave the
    // process crippled.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ccc_error(s), CCC_E_RENEW_WRITE) << ccc_error_msg(s);
    // The request reached the gateway and was answered; only the local write failed.
    EXPECT_EQ(sent(), 1u) << "the gateway renewed it";
    EXPECT_EQ(testsupport::readFile(p12), original);
    // One entry, bob.p12 with its original bytes: the partly written file was removed.
    EXPECT_EQ(entriesIn(dir.path()), 1u) << "the partial file is gone";

    // With the limit lifted, the unchanged old file still renews.
    ASSERT_EQ(ccc_renew(s, p12.c_str(), kPassword), 0) << ccc_error_msg(s);
    expectIssuedFile(p12, "bob");
}

} // namespace
