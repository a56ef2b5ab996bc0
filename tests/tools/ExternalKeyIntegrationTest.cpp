// Client certificates whose key stays with the host: certificate logins to the
// simulator's gateway signed by the host's sign entry, what a gateway that speaks
// only TLS 1.3 gets, and the host's release entry called once whatever ends the
// key's life.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/ClientCerts.h"
#include "support/TunnelHarness.h"

using simtest::RunningSim;
using simtest::TunnelClient;

namespace {

// A host that keeps the private key to itself and signs digests with it, as a
// smart card would.
struct HostKey {
    // The second argument sets refuse; a refusing host still counts the call and records the
    // digest length in sign, then returns 0 without signing.
    explicit HostKey(std::shared_ptr<EVP_PKEY> k, bool r = false) : key(std::move(k)), refuse(r) {}

    // The key the host signs with; it need not match the installed certificate's key, and the
    // 'another key' case relies on that to produce a signature the gateway rejects.
    std::shared_ptr<EVP_PKEY> key;
    bool refuse;
    // signs counts every call to sign, including refused and unsupported ones; releases counts
    // calls to release, which the tests expect to reach exactly one.
    int signs = 0;
    int releases = 0;
    std::vector<unsigned> digestLengths;

    // handle is the HostKey pointer given to ccc_set_cert_and_keys. The digest length selects the
    // hash, and the signature is made with PKCS#1 v1.5 padding, which wraps the digest in that
    // hash's DigestInfo. The function returns 1 on success and 0 otherwise, and always writes
    // signature_length.
    static int sign(void *handle, const unsigned char *data, unsigned length, unsigned char *signature,
                    unsigned *signature_length, const RSA *) {
        auto *self = static_cast<HostKey *>(handle);
        ++self->signs;
        self->digestLengths.push_back(length);
        // For example, a 48-byte digest selects SHA-384; a length such as 36 gives nullptr and the
        // request is declined below.
        const EVP_MD *md = length == 32   ? EVP_sha256()
                           : length == 48 ? EVP_sha384()
                           : length == 64 ? EVP_sha512()
                                          : nullptr;
        // The counters are updated before this check, so refused and unsupported requests still
        // show up in signs and digestLengths.
        if (self->refuse || !md) return 0;
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(self->key.get(), nullptr);
        // EVP_PKEY_sign reads written as the capacity of the signature buffer and replaces it with
        // the signature's length, so it starts at the key's size (256 for a 2048-bit key).
        size_t written = static_cast<size_t>(EVP_PKEY_get_size(self->key.get()));
        const bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
                        EVP_PKEY_sign(ctx, signature, &written, data, length) == 1;
        // OpenSSL free functions accept null, so this also covers a failed EVP_PKEY_CTX_new.
        EVP_PKEY_CTX_free(ctx);
        *signature_length = static_cast<unsigned>(written);
        return ok ? 1 : 0;
    }
    // Only counts; the key itself stays owned by the shared_ptr, so the test can see how often the
    // library gives the handle back.
    static void release(void *handle) { ++static_cast<HostKey *>(handle)->releases; }
};

// Positional initialisation: release first, then sign.
const ccc_key_ops kHostOps = {HostKey::release, HostKey::sign};

// With a null output pointer, i2d_X509 allocates the buffer itself; a negative length on failure
// is clamped to 0, giving an empty vector.
std::vector<unsigned char> der(X509 *cert) {
    unsigned char *bytes = nullptr;
    const int length = i2d_X509(cert, &bytes);
    std::vector<unsigned char> out(bytes, bytes + std::max(length, 0));
    OPENSSL_free(bytes);
    return out;
}

// Returns ccc_set_cert_and_keys' result, 1 on success. host must outlive every use the session
// makes of it.
int install(ccc_session *s, X509 *cert, HostKey &host) {
    const auto bytes = der(cert);
    return ccc_set_cert_and_keys(s, bytes.data(), static_cast<int32_t>(bytes.size()), &host, &kHostOps);
}

// Each test gets its own simulator and client session; SetUp advances the session by one ccc_iter
// step, which must return CCC_I_CONTINUE before any test runs.
struct ExternalKey : testing::Test {
    RunningSim sim;
    TunnelClient client{sim};
    ccc_session *s = client.get();
    const std::string stateDir = simtest::baseOptions().stateDir;

    void SetUp() override { ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s); }
};

TEST_F(ExternalKey, TheHostSignsTheCertificateLogin) {
    const auto carol = simtest::issueClientCert(stateDir, {"carol"});
    const auto stranger = simtest::issueClientCert(stateDir, {"mallory"});
    const struct {
        const char *what;
        std::shared_ptr<EVP_PKEY> hostKey;
        bool refuse;
        int rc, error;
    } cases[] = {
        {"the certificate's key", carol.key, false, 0, 0},
        {"another key", stranger.key, false, -1, CCC_E_SSL_CONNECT}, // the gateway finds the signature wrong
        {"the host refuses", carol.key, true, -1, CCC_E_SSL_CONNECT},
    };
    for (const auto &c : cases) {
        // A fresh HostKey for each case keeps the counters at zero, while the fixture's session s
        // is reused across cases.
        HostKey host{c.hostKey, c.refuse};
        simtest::LogCapture log;
        ASSERT_EQ(install(s, carol.cert.get(), host), 1) << c.what;
        EXPECT_EQ(client.auth(4, ""), c.rc) << c.what << ": " << ccc_error_msg(s);
        EXPECT_EQ(ccc_error(s), c.error) << c.what;
        // At least one signature request, even in the failing cases, shows that the gateway asked
        // for proof of the key.
        EXPECT_GE(host.signs, 1) << c.what;
        // PKCS#1 v1.5 over SHA-2 digests: never RSA-PSS, which would reach the
        // method's raw private operation.
        for (unsigned length : host.digestLengths)
            EXPECT_TRUE(length == 32 || length == 48 || length == 64) << c.what << ": " << length;
        EXPECT_FALSE(log.contains("called unexpectedly")) << c.what;
        // The key is dropped after one login, whether it succeeded or not. host goes out of scope
        // at the end of the iteration, so the session must no longer refer to it.
        EXPECT_EQ(host.releases, 1) << c.what << ": the key serves one exchange";
        EXPECT_EQ(s->client_key, nullptr) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(sim.records().back().user, "carol");
        }
    }
}

TEST_F(ExternalKey, TheHostReleasesItsKeyOnceWhateverDropsIt) {
    const auto cert = simtest::issueClientCert(stateDir, {"dave"});
    const auto bytes = der(cert.cert.get());
    const struct {
        const char *what;
        // Each case ends the key's life a different way; the session is passed by reference so a
        // case can null it.
        void (*drop)(ccc_session *&s, const std::vector<unsigned char> &bytes, HostKey &other);
    } cases[] = {
        {"session destroyed",
         [](ccc_session *&s, const std::vector<unsigned char> &, HostKey &) {
             ccc_destroy(s);
             // Nulled through the reference, so the ccc_destroy after drop receives null instead
             // of the freed session.
             s = nullptr;
         }},
        {"another key installed",
         [](ccc_session *&s, const std::vector<unsigned char> &b, HostKey &other) {
             // Installing other over host must release host.
             EXPECT_EQ(ccc_set_cert_and_keys(s, b.data(), static_cast<int32_t>(b.size()), &other, &kHostOps),
                       1);
         }},
        {"removed", [](ccc_session *&s, const std::vector<unsigned char> &, HostKey &) {
             // A null certificate with null ops clears both the certificate and the key.
             EXPECT_EQ(ccc_set_cert_and_keys(s, nullptr, 0, nullptr, nullptr), 1);
             EXPECT_EQ(s->client_cert, nullptr);
             EXPECT_EQ(s->client_key, nullptr);
         }}};
    for (const auto &c : cases) {
        // A separate session per case, so the fixture's session is not affected.
        ccc_session *session =
            ccc_init("127.0.0.1", sim->port(), 5, sim->fingerprint().c_str(), sim->cn().c_str(), "1.0");
        // Both wrap the same key; other is only used by the rejected installs and by the
        // replacement case.
        HostKey host{cert.key}, other{cert.key};
        ASSERT_EQ(install(session, cert.cert.get(), host), 1) << c.what;
        // What cannot be installed changes nothing and is not the host's to release.
        const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01, 0x00};
        EXPECT_EQ(ccc_set_cert_and_keys(session, garbage, sizeof garbage, &other, &kHostOps), 0) << c.what;
        // A valid certificate without ops is also rejected.
        EXPECT_EQ(
            ccc_set_cert_and_keys(session, bytes.data(), static_cast<int32_t>(bytes.size()), &other, nullptr),
            0)
            << c.what;
        // The installed key survives both rejected calls, and host has not been released.
        EXPECT_NE(session->client_key, nullptr) << c.what;
        EXPECT_EQ(host.releases, 0) << c.what;
        c.drop(session, bytes, other);
        EXPECT_EQ(host.releases, 1) << c.what;
        ccc_destroy(session);
        // Destroying the session afterwards does not release host a second time.
        EXPECT_EQ(host.releases, 1) << c.what;
        // Only in the replacement case does other end up installed: the ccc_destroy above releases
        // it, giving a sum of 1. In the other cases the rejected installs never touch it, giving
        // 0.
        EXPECT_EQ(other.releases + other.signs, c.what == std::string("another key installed") ? 1 : 0)
            << c.what;
    }
    // A null session is rejected.
    EXPECT_EQ(
        ccc_set_cert_and_keys(nullptr, bytes.data(), static_cast<int32_t>(bytes.size()), nullptr, &kHostOps),
        0);
}

// TLS 1.3 signs client certificates with RSA-PSS only, which the host cannot make:
// the connection offers TLS 1.2 alone, and a gateway that insists on 1.3 ends the
// handshake before anything is signed. A key the library holds itself is not
// limited.
TEST_F(ExternalKey, AGatewayOfTls13OnlyEndsTheHandshake) {
    if (!testsupport::haveProgram("openssl")) GTEST_SKIP() << "no openssl program";
    const int port = testsupport::freeLoopbackPort();
    testsupport::TempDir logDir;
    // -tls1_3 restricts the server to TLS 1.3, and -Verify 1 demands a client certificate. It uses
    // the simulator's server certificate, so the simulator's fingerprint and cn apply to it too.
    testsupport::ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                      "-cert", stateDir + "/server.crt", "-key", stateDir + "/server.key",
                                      "-cert_chain", stateDir + "/ca.crt", "-tls1_3", "-Verify", "1",
                                      "-CAfile", stateDir + "/ca.crt", "-www"},
                                     logDir.file("s_server.log"));
    ASSERT_TRUE(testsupport::waitForPort(port)) << server.output();
    const auto cert = simtest::issueClientCert(stateDir, {"erin"});

    ccc_session *direct =
        ccc_init("127.0.0.1", port, 5, sim->fingerprint().c_str(), sim->cn().c_str(), "1.0");
    HostKey host(cert.key);
    ASSERT_EQ(install(direct, cert.cert.get(), host), 1);
    // signs stays 0: the handshake fails before any signature is asked of the host.
    EXPECT_EQ(ssl_connect(direct, 1), -1);
    EXPECT_EQ(ccc_error(direct), CCC_E_SSL_CONNECT) << ccc_error_msg(direct);
    EXPECT_EQ(host.signs, 0);
    // Closed before reconnecting on the same session.
    ssl_close(direct);

    // The key is now held by the library, so the same gateway accepts the handshake over TLS 1.3.
    simtest::installClientCert(direct, cert);
    EXPECT_EQ(ssl_connect(direct, 1), 0) << ccc_error_msg(direct);
    EXPECT_STREQ(SSL_get_version(direct->ssl), "TLSv1.3");
    ssl_close(direct);
    ccc_destroy(direct);
    // host has been released exactly once by the time the session is gone.
    EXPECT_EQ(host.releases, 1);
}

} // namespace
