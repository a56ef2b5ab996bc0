// The session record: its two constructors, its destructor and its accessors.
#include "internal.h"

#include <openssl/crypto.h>

#include <stdlib.h>
#include <string.h>

extern "C" {

// Builds the record both constructors share: calloc leaves every field not set here at zero or
// null, and any failure returns NULL. The callers then set the mode and the start state.
static ccc_session *ccc_init_do(const char *host, int32_t port, int32_t timeout, const char *fingerprint,
                                const char *cn, const char *client_version) {
    CCC_TRACE("%s: called", __func__);
    // A port beyond 16 bits would be cut to another port at connect time.
    if (port < 0 || port > CCC_MAX_PORT) {
        CCC_LOG("ccc_init: port %d is out of range (1 to %d)", port, CCC_MAX_PORT);
        return NULL;
    }
    ccc_session *s = static_cast<ccc_session *>(calloc(1, sizeof(ccc_session)));
    if (!s) {
        CCC_LOG("ccc_init: allocation failed");
        return NULL;
    }
    // calloc would leave 0, itself a valid descriptor number, so -1 marks that no socket is open
    // yet.
    s->sock = -1;
    CCC_COPY_FIELD(s->host, host);
    // A port of 0 passes the check above and selects CCC_DEFAULT_PORT, while a port such as 8443
    // is kept as given.
    s->port = port == 0 ? CCC_DEFAULT_PORT : port;
    s->timeout = timeout;
    CCC_COPY_FIELD(s->fingerprint, fingerprint);
    CCC_COPY_FIELD(s->cn, cn);
    CCC_COPY_FIELD(s->client_version, client_version);

    s->ssl_ctx = SSL_CTX_new(TLS_client_method());
    if (!s->ssl_ctx) {
        CCC_LOG("%s: SSL_CTX_new() failed", __func__);
        free(s);
        return NULL;
    }
    // No cipher list and no trust store: the server is trusted by its fingerprint and
    // CN alone, and resumption uses only the session's own saved TLS session.
    SSL_CTX_set_options(s->ssl_ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
    // Set on the context, the callback applies to each connection later created from it.
    SSL_CTX_set_info_callback(s->ssl_ctx, ssl_cb);
    return s;
}

ccc_session *ccc_nac_init(const char *host, int32_t port, int32_t timeout, const char *fingerprint,
                          const char *cn, const char *client_version) {
    CCC_TRACE("%s: called", __func__);
    ccc_session *s = ccc_init_do(host, port, timeout, fingerprint, cn, client_version);
    if (!s) return NULL;
    // With nac_mode set, every request goes to the NAC path whatever the client-certificate
    // choice.
    s->nac_mode = 1;
    s->state = CCC_NAC_START;
    return s;
}

ccc_session *ccc_init(const char *host, int32_t port, int32_t timeout, const char *fingerprint,
                      const char *cn, const char *client_version) {
    CCC_TRACE("%s: called", __func__);
    ccc_session *s = ccc_init_do(host, port, timeout, fingerprint, cn, client_version);
    if (!s) return NULL;
    s->nac_mode = 0;
    s->state = 0;
    return s;
}

void ccc_destroy(ccc_session *s) {
    CCC_TRACE("%s: called", __func__);
    if (!s) return;
    // The connection is shut before the context it came from and the saved TLS session are freed.
    ssl_close(s);
    SSL_SESSION_free(s->ssl_session);
    SSL_CTX_free(s->ssl_ctx);
    free(s->subnets);
    free(s->user_groups);
    fw_free_rules(s->fw_rules);
    free(s->nac.portals[0]);
    X509_free(s->client_cert);
    EVP_PKEY_free(s->client_key);
    // The record held the session id, the login token and the tunnel keys.
    OPENSSL_cleanse(s, sizeof(*s));
    free(s);
}

// Returns the code stored by the last call that set one, such as a request's
// CCC_E_NETWORK_TIMEOUT; CCC_E_NULL stands for a missing session, not a stored code.
int32_t ccc_error(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return CCC_E_NULL;
    }
    return s->error;
}

void ccc_error_set(ccc_session *s, int32_t code) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return;
    }
    s->error = code;
}

void ccc_proxy(ccc_session *s, const char *proxy_host, int32_t proxy_port) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return;
    }
    CCC_COPY_FIELD(s->proxy_host, proxy_host);
    s->proxy_port = proxy_port;
}

void ccc_set_session_id(ccc_session *s, const char *id) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return;
    }
    CCC_COPY_FIELD(s->session_id, id);
}

// Hands out a pointer into the record itself, valid only until ccc_destroy wipes and frees it; the
// length is counted with strlen, so the stored id must be NUL-terminated.
void ccc_get_session_id(ccc_session *s, const char **id, size_t *length) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return;
    }
    if (id) *id = s->session_id;
    if (length) *length = strlen(s->session_id);
}

// Same ownership as the session id: the configuration lives inside the session and goes with it.
ccc_nac_configuration *ccc_nac_configurations(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return NULL;
    }
    return &s->nac;
}

// A missing session would be dereferenced here; it gets the same treatment as in
// the other accessors instead of crashing the host.
char *ccc_getUpgradeUrl(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return NULL;
    }
    return s->upgrade_url;
}

// The outputs are written only when an upgrade mode is set, so a caller must initialise them; a
// missing session reads as mode 0, no upgrade.
int32_t ccc_upgrade(ccc_session *s, char **version, char **url) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return 0;
    }
    if (s->upgrade_mode != 0) {
        if (version) *version = s->upgrade_version;
        if (url) *url = s->upgrade_url;
    }
    return s->upgrade_mode;
}

// 0 comes back both for a missing session and for an address not yet recorded.
uint32_t ccc_local(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return 0;
    }
    return s->local_addr;
}

uint32_t ccc_peer(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return 0;
    }
    return s->peer_addr;
}

int32_t ccc_need_cert_renew(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return 0;
    }
    return s->need_cert_renew;
}

} // extern "C"
