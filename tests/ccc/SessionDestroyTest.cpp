// Destroying a session: an open TLS connection is shut down properly, and every
// heap object the session owns is released (checked by the leak sanitizer).
#include "ccc/ccc.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

namespace {

// A self-signed server identity made for the test.
struct ServerIdentity {
    // Makes a P-256 key and a certificate with version value 2 (X.509 v3) and serial 1, valid from
    // now for 3600 seconds. Its subject and issuer are the same CN=pdp name, and it is signed with
    // its own key using SHA-256.
    ServerIdentity() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("pdp"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
    }
    // Frees only the references this object holds; the release test takes extra references before
    // giving the key and certificate to a session, so both sides can drop theirs.
    ~ServerIdentity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
};

// Each flag marks one stage the server reached; the last two stay false when the handshake fails.
struct ServerOutcome {
    bool handshake = false;
    bool closeNotify = false;
    bool socketClosed = false;
};

// Accepts one TLS connection on fd, waits for the peer's close_notify, answers it
// and then waits for the peer to close the socket.
ServerOutcome serveOne(int fd, const ServerIdentity &identity) {
    ServerOutcome outcome;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, identity.cert);
    SSL_CTX_use_PrivateKey(ctx, identity.key);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    outcome.handshake = SSL_accept(ssl) == 1;
    if (outcome.handshake) {
        char buffer[16];
        int n = SSL_read(ssl, buffer, sizeof buffer);
        // A read returning at most zero with SSL_ERROR_ZERO_RETURN means the client sent
        // close_notify, rather than data or a bare socket close.
        outcome.closeNotify = n <= 0 && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        // Sends the server's own close_notify, which lets the client's two-way shutdown finish.
        SSL_shutdown(ssl);
        // Reads the raw descriptor because TLS is already finished; zero from recv is end of
        // stream, meaning the client end of the socketpair was closed.
        outcome.socketClosed = recv(fd, buffer, sizeof buffer, 0) == 0;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return outcome;
}

class SessionDestroy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ccc_lib_init(); }
    static void TearDownTestSuite() { ccc_lib_destroy(); }
};

TEST_F(SessionDestroy, ShutsAnOpenConnectionDownBeforeFreeing) {
    ServerIdentity identity;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Both socketpair ends live in this process, so the server runs on its own thread or the
    // handshake would block; std::cref passes the identity by reference.
    auto server = std::async(std::launch::async, serveOne, fds[1], std::cref(identity));

    ccc_session *s = ccc_nac_init("pdp", 0, 0, "", "pdp", "");
    ASSERT_NE(s, nullptr);
    // The connection is put on the session by hand: a new SSL from the session's own context on
    // fds[0], a completed handshake, and a session reference from SSL_get1_session for the session
    // to hold.
    s->ssl = SSL_new(s->ssl_ctx);
    s->sock = fds[0];
    SSL_set_fd(s->ssl, s->sock);
    ASSERT_EQ(SSL_connect(s->ssl), 1);
    s->ssl_session = SSL_get1_session(s->ssl);

    ccc_destroy(s);

    // get() waits for the server thread, which returns only after its read and recv end, so the
    // outcome reflects what ccc_destroy did to the connection.
    ServerOutcome outcome = server.get();
    EXPECT_TRUE(outcome.handshake);
    EXPECT_TRUE(outcome.closeNotify);
    EXPECT_TRUE(outcome.socketClosed);
}

// No expectation follows ccc_destroy; the test depends on it releasing every allocation attached
// below.
TEST_F(SessionDestroy, ReleasesEveryOwnedObject) {
    ServerIdentity identity;
    ccc_session *s = ccc_init("gw", 0, 0, "", "", "");
    ASSERT_NE(s, nullptr);
    s->subnets = static_cast<ccc_subnet *>(calloc(4, sizeof(ccc_subnet)));
    s->user_groups = strdup("staff\0\0");
    const char policy[] = "(p :r ( :src ( :compound ( : (Staff :at (Any)))) :dst () :svc ( : (dns :type (UDP) "
                          ":port (53) :src_port ())) :act (Accept) :trk (Log)))";
    uint32_t position = 0;
    int32_t remaining = sizeof policy - 1;
    setlite_child *tree = setlite_read(policy, &position, &remaining);
    ASSERT_NE(tree, nullptr);
    s->fw_rules = fw_parse_rules(tree);
    setlite_free(tree);
    ASSERT_NE(s->fw_rules, nullptr);
    s->nac.portals[0] = strdup("portal-a\0portal-b");
    s->nac.portals[1] = s->nac.portals[0] + 9;
    s->nac.portal_count = 2;
    // The up-refs give the session its own reference to the certificate and key; ccc_destroy drops
    // that one and ~ServerIdentity drops the other.
    X509_up_ref(identity.cert);
    s->client_cert = identity.cert;
    EVP_PKEY_up_ref(identity.key);
    s->client_key = identity.key;

    ccc_destroy(s);
}

} // namespace
