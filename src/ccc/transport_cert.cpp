// The tunnel client's certificate on a connection: its validity, the warning a
// month before it expires, and presenting it with its key.
#include "transport.h"

#include <time.h>

#include <openssl/x509.h>

namespace {

// The renewal warning window is 30 days of 86400 seconds, 2592000 seconds. A notAfter before now
// plus this window sets need_cert_renew but does not fail the check.
constexpr long kCertRenewWarning = 30L * 24 * 60 * 60;

} // namespace

namespace ccc_transport {

// The checks run in a fixed order: the certificate is present, its notBefore has passed, its
// notAfter has not, then the renewal warning, then the certificate and finally the key are
// installed. Only the warning lets the call go on; every other failure returns -1 with its own
// error code.
int ccc_check_cert(ccc_session *s) {
    char text[256];
    if (!s->client_cert) {
        CCC_LOG("SSL use certificate: %s", "no client certificate");
        return socket_error_exit(s, CCC_E_SSL_USE_CERT);
    }
    // X509_cmp_current_time gives 0 for a time it cannot read, so an unreadable notBefore is
    // rejected just like one that lies in the future.
    if (X509_cmp_current_time(X509_get0_notBefore(s->client_cert)) >= 0) {
        CCC_LOG("%s: The user certificate is not yet valid", __func__);
        return socket_error_exit(s, CCC_E_CERT_NOT_YET_VALID);
    }
    // The same rule applies here: an unreadable notAfter counts as expired.
    if (X509_cmp_current_time(X509_get0_notAfter(s->client_cert)) <= 0) {
        CCC_LOG("%s: The user certificate is no longer valid", __func__);
        return socket_error_exit(s, CCC_E_CERT_EXPIRED);
    }
    time_t warn_from = time(nullptr) + kCertRenewWarning;
    if (X509_cmp_time(X509_get0_notAfter(s->client_cert), &warn_from) < 0) {
        CCC_LOG("%s: The certificate will expire in less than a month", __func__);
        s->need_cert_renew = 1;
    }
    if (SSL_use_certificate(s->ssl, s->client_cert) != 1) {
        CCC_LOG("SSL use certificate: %s", tls_error_text(text, sizeof text));
        return socket_error_exit(s, CCC_E_SSL_USE_CERT);
    }
    // A missing key, a key TLS refuses, or a result other than 1 from ccc_external_key_limits all
    // report the same private-key error.
    if (!s->client_key || SSL_use_PrivateKey(s->ssl, s->client_key) != 1 ||
        ccc_external_key_limits(s->ssl, s->client_key) != 1) {
        CCC_LOG("SSL use PrivateKey: %s", tls_error_text(text, sizeof text));
        return socket_error_exit(s, CCC_E_SSL_USE_PKEY);
    }
    return 0;
}

} // namespace ccc_transport
