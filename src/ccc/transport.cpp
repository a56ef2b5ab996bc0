// The TLS connection of a session: the handshake with session resumption, the
// server's identity check by fingerprint and common name, and byte-exact reads and
// writes. The TCP connection under it is transport_connect.cpp's, the client
// certificate transport_cert.cpp's.
#include "transport.h"
#include "socket_io.h"

#include <string.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

using namespace ccc_transport;

namespace {

constexpr int kMaxCnLength = 255;

int verification_code(int x509_error) {
    switch (x509_error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        return CCC_E_SSL_NO_ISSUER_CERT;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        return CCC_E_SSL_CERT_SIGNATURE_UNREADABLE;
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        return CCC_E_SSL_ISSUER_KEY_UNREADABLE;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return CCC_E_SSL_CERT_SIGNATURE;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return CCC_E_SSL_CERT_NOT_YET_VALID;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return CCC_E_SSL_CERT_EXPIRED;
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        return CCC_E_SSL_CERT_NOT_BEFORE;
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CCC_E_SSL_CERT_NOT_AFTER;
    case X509_V_ERR_OUT_OF_MEM:
        return CCC_E_SSL_OUT_OF_MEM;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return CCC_E_SSL_SELF_SIGNED;
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return CCC_E_SSL_LEAF_SIGNATURE;
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return CCC_E_SSL_CHAIN_TOO_LONG;
    case X509_V_ERR_CERT_REVOKED:
        return CCC_E_SSL_CERT_REVOKED;
    case X509_V_ERR_INVALID_CA:
        return CCC_E_SSL_INVALID_CA;
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        return CCC_E_SSL_PATH_LENGTH;
    case X509_V_ERR_INVALID_PURPOSE:
        return CCC_E_SSL_INVALID_PURPOSE;
    case X509_V_ERR_CERT_UNTRUSTED:
        return CCC_E_SSL_ROOT_UNTRUSTED;
    case X509_V_ERR_CERT_REJECTED:
        return CCC_E_SSL_ROOT_REJECTED;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
        return CCC_E_SSL_CRITICAL_EXTENSION;
    case X509_V_ERR_INVALID_NON_CA:
        return CCC_E_SSL_INVALID_NON_CA;
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
        return CCC_E_SSL_PROXY_PATH_LENGTH;
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
        return CCC_E_SSL_KEYUSAGE_NO_DIGITAL_SIGNATURE;
    case X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED:
        return CCC_E_SSL_PROXY_CERTIFICATES_NOT_ALLOWED;
    case X509_V_ERR_INVALID_EXTENSION:
        return CCC_E_SSL_INVALID_EXTENSION;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
        return CCC_E_SSL_INVALID_POLICY_EXTENSION;
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        return CCC_E_SSL_NO_EXPLICIT_POLICY;
    case X509_V_ERR_UNNESTED_RESOURCE:
        return CCC_E_SSL_UNNESTED_RESOURCE;
    case X509_V_ERR_APPLICATION_VERIFICATION:
        return CCC_E_SSL_APPLICATION_VERIFICATION;
    default:
        return CCC_E_SSL_CONNECT;
    }
}

ccc_session *session_of(const SSL *ssl) {
    return static_cast<ccc_session *>(SSL_get_ex_data(ssl, ssl_ccc_index));
}

// Takes over one reference to `session` as the session's saved TLS session.
void save_tls_session(ccc_session *s, SSL_SESSION *session) {
    if (s->ssl_session == session) {
        SSL_SESSION_free(session);
        return;
    }
    SSL_SESSION_free(s->ssl_session);
    s->ssl_session = session;
}

void drop_tls_session(ccc_session *s) {
    SSL_SESSION_free(s->ssl_session);
    s->ssl_session = nullptr;
}

// The server may hand out a resumable session only after the handshake: TLS 1.3
// sends its tickets then, and they are read with the reply or, on a connection that
// reads nothing (ccc_verify), while ssl_close waits for the server's close_notify.
// So sessions are saved when the library announces them rather than only right
// after the handshake. Connections with a client certificate keep nothing.
int new_session_cb(SSL *ssl, SSL_SESSION *session) {
    ccc_session *s = session_of(ssl);
    if (!s || SSL_get_certificate(ssl) != nullptr) return 0;
    save_tls_session(s, session);
    return 1;
}

// The fingerprint text of a certificate: the twelve words of the first 16 bytes
// of its SHA-1 digest.
bool fingerprint_of(X509 *cert, char *text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!cert || X509_digest(cert, EVP_sha1(), digest, &length) != 1 || length < 16) return false;
    btoe(text, digest);
    strcat(text, " ");
    btoe(text + strlen(text), digest + 8);
    return true;
}

// Reads the server certificate's CN and compares it with the expected one, or in
// verify mode takes it over.
int check_server_cn(ccc_session *s) {
    X509 *cert = SSL_get1_peer_certificate(s->ssl);
    if (!cert) {
        CCC_LOG("no server cert");
        return socket_error_exit(s, CCC_E_SSL_NO_PEER_CERT);
    }
    X509_NAME *subject = X509_get_subject_name(cert);
    const int length = X509_NAME_get_text_by_NID(subject, NID_commonName, nullptr, 0);
    if (length < 0) {
        X509_free(cert);
        CCC_LOG("X509_NAME_get_text_by_NID failed (%d)", length);
        return socket_error_exit(s, CCC_E_SSL_FAILED_TO_GET_CN);
    }
    if (length > kMaxCnLength) {
        X509_free(cert);
        CCC_LOG("CN is too large (%d)", length);
        return socket_error_exit(s, CCC_E_SSL_CN_TOO_LONG);
    }
    char cn[CCC_CN_LEN] = {0};
    X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
    X509_free(cert);
    const void *nul = memchr(cn, '\0', static_cast<size_t>(length));
    if (nul) {
        CCC_LOG("null char in CN (%d %d)", static_cast<int>(static_cast<const char *>(nul) - cn), length);
        return socket_error_exit(s, CCC_E_SSL_CN_MALFORMED);
    }
    if (s->verify_mode) {
        CCC_COPY_FIELD(s->cn, cn);
        CCC_TRACE("new CN: %s", s->cn);
        return 0;
    }
    if (strlen(s->cn) != static_cast<size_t>(length) || memcmp(cn, s->cn, static_cast<size_t>(length)) != 0) {
        CCC_LOG("CN mismatch ('%s' '%s')", cn, s->cn);
        return socket_error_exit(s, CCC_E_SSL_CN_CHANGED);
    }
    return 0;
}

} // namespace

namespace ccc_transport {

int socket_error_exit(ccc_session *s, int code) {
    s->error = code;
    return -1;
}

int effective_timeout(const ccc_session *s) {
    return s->timeout == 0 ? CCC_DEFAULT_TIMEOUT : s->timeout;
}

const char *tls_error_text(char *buffer, size_t size) {
    ERR_error_string_n(ERR_get_error(), buffer, size);
    ERR_clear_error();
    return buffer;
}

} // namespace ccc_transport

extern "C" {

// Called by the TLS library for every certificate of the server's chain. Trust
// ends at the certificate whose issuer is not available (the self-signed root the
// server sent, or the last one whose issuer is missing): that certificate is
// compared by fingerprint. Every other finding keeps the library's own verdict.
static int verify(int preverify_ok, X509_STORE_CTX *ctx) {
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    ccc_session *s = ssl ? session_of(ssl) : nullptr;
    const int err = X509_STORE_CTX_get_error(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    CCC_TRACE("%s: depth %d err %d preverify_ok %d", __func__, depth, err, preverify_ok);
    if (!s) return 0;

    if (err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) {
        char fingerprint[CCC_FINGERPRINT_LEN];
        if (!fingerprint_of(X509_STORE_CTX_get_current_cert(ctx), fingerprint)) {
            s->error = CCC_E_SSL_CONNECT;
            return 0;
        }
        if (s->verify_mode) {
            CCC_COPY_FIELD(s->fingerprint, fingerprint);
            CCC_TRACE("new fingerprint: %s", s->fingerprint);
        } else if (strcmp(fingerprint, s->fingerprint) != 0) {
            CCC_LOG("fingerprint mismatch\n\thas: '%s'\n\texpected: '%s'", fingerprint, s->fingerprint);
            s->error = CCC_E_SSL_FINGERPRINT;
            return 0;
        }
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }

    s->error = verification_code(err);
    if (!preverify_ok) CCC_LOG("preverify: %d error: %d depth: %d", preverify_ok, err, depth);
    return preverify_ok;
}

void ssl_cb(const SSL *ssl, int where, int ret) {
    CCC_TRACE("%s: called where %d ret %d", __func__, where, ret);
    const int role = where & ~SSL_ST_MASK;
    const char *role_name = (role & SSL_ST_CONNECT)  ? "SSL_connect"
                            : (role & SSL_ST_ACCEPT) ? "SSL_accept"
                                                     : "undefined";
    if (where & SSL_CB_LOOP) {
        CCC_TRACE("%s:%s\n", role_name, SSL_state_string_long(ssl));
    } else if (where & SSL_CB_ALERT) {
        CCC_TRACE("SSL3 alert %s:%s:%s\n", (where & SSL_CB_READ) ? "read" : "write",
                  SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
        // Only the server's own "unknown CA" alert means that it rejected our side.
        // The alert we send when we reject the server keeps the reason we had.
        const bool fatal = (ret >> 8) == SSL3_AL_FATAL;
        ccc_session *s = session_of(ssl);
        if (s && (where & SSL_CB_READ) && fatal && (ret & 0xff) == SSL_AD_UNKNOWN_CA)
            s->error = CCC_E_SSL_UNKNOWN_CA;
    } else if (where & SSL_CB_EXIT) {
        if (ret == 0) CCC_TRACE("%s:failed in %s\n", role_name, SSL_state_string_long(ssl));
        if (ret < 0) CCC_TRACE("%s:error in %s\n", role_name, SSL_state_string_long(ssl));
    }
}

int ssl_connect(ccc_session *s, int32_t use_client_cert) {
    // A failure without a finer cause must not be reported as success.
    s->error = CCC_E_GENERAL;
    // Within an exchange this takes the exchange's limit; on its own (the verify
    // connection, the hello's held connection) it gets the same span.
    const int timeout_ms = effective_timeout(s) * 1000;
    ccc_io::DeadlineScope limit(timeout_ms, int64_t{timeout_ms} * ccc_io::kExchangeTimeouts);
    // A connection left behind by a failed attempt would otherwise leak.
    if (s->ssl) {
        SSL_free(s->ssl);
        s->ssl = nullptr;
    }
    if (tcp_connect(s) != 0) {
        CCC_LOG("tcp_connect failed");
        if (ccc_io::deadline_expired()) s->error = CCC_E_NETWORK_TIMEOUT;
        return -1;
    }

    // The saved session is updated whenever the server issues one; the library's
    // internal cache is not used.
    SSL_CTX_set_session_cache_mode(s->ssl_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(s->ssl_ctx, new_session_cb);

    s->ssl = SSL_new(s->ssl_ctx);
    if (!s->ssl) {
        CCC_LOG("SSL_new failed");
        return socket_error_exit(s, CCC_E_SSL_NEW);
    }
    SSL_set_ex_data(s->ssl, ssl_ccc_index, s);
    BIO *bio = ccc_io::socket_bio_new(s->sock);
    if (!bio) {
        CCC_LOG("SSL_set_fd failed");
        return socket_error_exit(s, CCC_E_SSL_FD);
    }
    SSL_set_bio(s->ssl, bio, bio);

    if (use_client_cert) {
        if (ccc_check_cert(s) != 0) return -1;
    } else if (s->ssl_session) {
        CCC_TRACE("%s: trying session reuse", __func__);
        if (SSL_set_session(s->ssl, s->ssl_session) != 1) CCC_LOG("%s: SSL_set_session()", __func__);
    }

    SSL_set_verify(s->ssl, SSL_VERIFY_PEER, verify);
    SSL_set_mode(s->ssl, SSL_MODE_AUTO_RETRY);
    // Take whatever the socket holds in one read instead of a read for each
    // record's header and another for its body: the server's handshake flight,
    // its session tickets, the reply and its close_notify come several at a time.
    SSL_set_read_ahead(s->ssl, 1);

    if (SSL_connect(s->ssl) != 1) {
        char text[256];
        CCC_LOG("SSL_connect: %s ccc->error %d", tls_error_text(text, sizeof text), s->error);
        if (s->error == CCC_E_GENERAL) s->error = CCC_E_SSL_CONNECT;
        if (ccc_io::deadline_expired()) s->error = CCC_E_NETWORK_TIMEOUT;
        return -1;
    }
    CCC_TRACE("%s: session reused - %s", __func__, SSL_session_reused(s->ssl) ? "yes" : "no");

    if (check_server_cn(s) != 0) {
        // The server was refused: neither the session saved during the handshake nor
        // a ticket that arrives while the connection closes may be offered again.
        SSL_set_ex_data(s->ssl, ssl_ccc_index, nullptr);
        if (!use_client_cert) drop_tls_session(s);
        return -1;
    }
    // The verification callback records CCC_E_SSL_CONNECT for every clean certificate; that is
    // no failure of a connection that stands.
    s->error = CCC_E_GENERAL;
    if (use_client_cert) return 0;

    SSL_SESSION *session = SSL_get1_session(s->ssl);
    if (session && SSL_SESSION_is_resumable(session))
        save_tls_session(s, session);
    else
        SSL_SESSION_free(session);
    return 0;
}

void ssl_close(ccc_session *s) {
    if (s->ssl) {
        // Our close_notify always goes out. Waiting for the server's is needed only
        // while the connection has not yet given a session to resume: under TLS 1.3
        // the ticket may still be on its way (a verify connection reads nothing
        // else). Otherwise the wait only holds the caller until the server closes.
        // It gets one socket time-out at most.
        const SSL_SESSION *current = SSL_get0_session(s->ssl);
        const bool awaitTicket = SSL_is_init_finished(s->ssl) && SSL_get_certificate(s->ssl) == nullptr &&
                                 !(current && SSL_SESSION_is_resumable(current));
        const int timeout_ms = effective_timeout(s) * 1000;
        ccc_io::DeadlineScope limit(timeout_ms, timeout_ms);
        // 0 means our close_notify went out but the peer's has not arrived yet.
        if (SSL_shutdown(s->ssl) == 0 && awaitTicket) SSL_shutdown(s->ssl);
        ERR_clear_error();
        SSL_free(s->ssl);
        s->ssl = nullptr;
    }
    if (s->sock >= 0) {
        close(s->sock);
        s->sock = -1;
    }
}

int ccc_verify(ccc_session *s, char *fingerprint_out, char *cn_out) {
    s->error = CCC_E_GENERAL;
    s->verify_mode = 1;
    const int rc = ssl_connect(s, 0);
    s->verify_mode = 0;
    ssl_close(s);
    if (rc != 0) return -1;
    ccc_copy_text(fingerprint_out, CCC_FINGERPRINT_LEN, s->fingerprint);
    ccc_copy_text(cn_out, CCC_CN_LEN, s->cn);
    s->error = CCC_E_NONE;
    return 0;
}

// Logs a failed read under read_buf's name, sets CCC_E_SSL_READ and returns the error class.
static int read_failed(ccc_session *s, int got, bool attempted) {
    const int error_class = attempted ? SSL_get_error(s->ssl, got) : SSL_ERROR_SSL;
    char text[256];
    if (ccc_debug_level != 0) g_loggingFunctionln("read_buf", __LINE__, "bad read");
    g_loggingFunctionln("read_buf", __LINE__, "SSL_read: %s", tls_error_text(text, sizeof text));
    s->error = CCC_E_SSL_READ;
    g_loggingFunctionln("read_buf", __LINE__, "read_buf: return with %d", error_class);
    return error_class;
}

int read_buf(ccc_session *s, void *buffer, int32_t count) {
    char *bytes = static_cast<char *>(buffer);
    int32_t done = 0;
    // A request for nothing counts as a failed read, as it always did.
    if (!s->ssl || count <= 0) return read_failed(s, 0, false);
    do {
        const int got = SSL_read(s->ssl, bytes + done, count - done);
        if (got <= 0) return read_failed(s, got, true);
        done += got;
    } while (done < count);
    return 0;
}

int peek_buf(ccc_session *s, void *buffer, int32_t capacity) {
    if (!s->ssl || capacity <= 0) return -read_failed(s, 0, false);
    const int got = SSL_peek(s->ssl, buffer, capacity);
    return got > 0 ? got : -read_failed(s, got, true);
}

int write_buf(ccc_session *s, const void *buffer, int32_t length) {
    if (length < 0 || !s->ssl) {
        s->error = CCC_E_SSL_WRITE;
        return -1;
    }
    const char *bytes = static_cast<const char *>(buffer);
    int32_t total = 0;
    // A peer that takes nothing for the whole send time-out gets a few more chances,
    // not an endless wait.
    int stalls = 0;
    while (total < length) {
        const int written = SSL_write(s->ssl, bytes + total, length - total);
        if (written > 0) {
            total += written;
            continue;
        }
        const int error_class = SSL_get_error(s->ssl, written);
        char text[256];
        CCC_TRACE("bad write");
        CCC_LOG("SSL_write: %s", tls_error_text(text, sizeof text));
        if (error_class == SSL_ERROR_WANT_WRITE && ++stalls <= 3 && !ccc_io::deadline_expired()) continue;
        s->error = CCC_E_SSL_WRITE;
        return -1;
    }
    return 0;
}

} // extern "C"
