// The tunnel client's dialogue with a gateway, one step per call, and the
// accessors through which a host takes the negotiated tunnel.
#include <ctime>

#include "internal.h"
#include "tunnel_internal.h"

extern "C" {

// The body is wiped for body_size bytes whether the request succeeded or not. A null reply root
// means failure and is reported as -1.
int tunnel_send(ccc_session *s, char *body, size_t body_size, int flags, nac_reply *reply) {
    reply->root = request_ex(s, body, 0, &reply->buffer, &reply->length, flags);
    ccc_cleanse_buf(body, body_size);
    return reply->root ? 0 : -1;
}

// Only the generic error that ccc_iter sets at the start of each call is replaced. A more specific
// error set by a deeper step is kept.
void tunnel_own_code(ccc_session *s, int32_t own_code) {
    if (s->error == CCC_E_GENERAL) s->error = own_code;
}

} // extern "C"

namespace {

// Before the first key exchange expiration is 0, so the user is always asked.
int authCheck(ccc_session *s) {
    // The next state is settings whatever the result. With now at 1000, expiration 0 is below 1000
    // plus the margin, so the user is asked; an expiration past that sum lets the dialogue
    // continue.
    s->state = CCC_TUNNEL_SETTINGS;
    s->error = CCC_E_NONE;
    const long long now = static_cast<long long>(time(nullptr));
    if (static_cast<long long>(s->expiration) < now + CCC_TUNNEL_REAUTH_MARGIN) return CCC_I_AUTH;
    return CCC_I_CONTINUE;
}

// Logs the step's summary under the ccc_iter name and gives the -1 that ccc_iter returns.
int failed(const char *summary) {
    g_loggingFunctionln("ccc_iter", __LINE__, "%s", summary);
    return -1;
}

void storeSubnet(const ccc_session *s, int32_t index, uint32_t *address_out, uint32_t *mask_out) {
    if (address_out) *address_out = s->subnets[index].address;
    if (mask_out) *mask_out = s->subnets[index].mask;
}

} // namespace

extern "C" {

// Each call first resets the error to the generic code, clears the renewal flag and the error
// text, then runs the one step of the current state. Non-negative step results pass through
// unchanged, and any negative result becomes -1. An unknown state returns -1 with the error left
// generic.
int ccc_iter(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return -1;
    }
    s->error = CCC_E_GENERAL;
    s->need_cert_renew = 0;
    s->error_desc[0] = '\0';
    switch (s->state) {
    case CCC_TUNNEL_HELLO: {
        const int rc = tunnel_hello(s);
        return rc < 0 ? failed("hello failed") : rc;
    }
    case CCC_TUNNEL_LOCATION: {
        const int rc = tunnel_location(s);
        return rc < 0 ? failed("location failed") : rc;
    }
    case CCC_TUNNEL_AUTH_CHECK:
        return authCheck(s);
    case CCC_TUNNEL_SETTINGS: {
        const int rc = tunnel_settings(s);
        return rc < 0 ? failed("settings failed") : rc;
    }
    case CCC_TUNNEL_KMP: {
        const int rc = tunnel_kmp(s);
        return rc < 0 ? failed("kmp failed") : rc;
    }
    default:
        CCC_LOG("unknown state(%d)", s->state);
        return -1;
    }
}

// A null session gives 0, the same value as an expiration not yet negotiated.
uint32_t ccc_expiration(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return 0;
    }
    return s->expiration;
}

// The domain name comes back as the session's own pointer, so it is only usable while the session
// holds it. The return value is net_changed, or 0 for a null session.
int32_t ccc_net_params(ccc_session *s, uint32_t *om_addr_out, uint32_t *om_subnet_mask_out,
                       char **om_domain_name_out, uint32_t *om_dns0_out, uint32_t *om_dns1_out,
                       uint32_t *om_dns2_out) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return 0;
    }
    if (om_addr_out) *om_addr_out = s->om_addr;
    if (om_subnet_mask_out) *om_subnet_mask_out = s->om_subnet_mask;
    if (om_domain_name_out) *om_domain_name_out = s->om_domain_name;
    if (om_dns0_out) *om_dns0_out = s->om_dns0;
    if (om_dns1_out) *om_dns1_out = s->om_dns1;
    if (om_dns2_out) *om_dns2_out = s->om_dns2;
    return s->net_changed;
}

// The key pointers handed out point at the session's own buffers. The result is 0 both on success
// and for a null session.
int ccc_sa_params(ccc_session *s, int32_t *nattport_out, char **authalg_out, int32_t *auth_key_len_out,
                  char **encalg_out, int32_t *enc_key_len_out, uint32_t *encsa_spi_out,
                  unsigned char **encsa_auth_key_out, unsigned char **encsa_enc_key_out,
                  uint32_t *decsa_spi_out, unsigned char **decsa_auth_key_out,
                  unsigned char **decsa_enc_key_out) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return 0;
    }
    if (nattport_out) *nattport_out = s->nattport;
    if (authalg_out) *authalg_out = s->authalg;
    if (auth_key_len_out) *auth_key_len_out = s->auth_key_len;
    if (encalg_out) *encalg_out = s->encalg;
    if (enc_key_len_out) *enc_key_len_out = s->enc_key_len;
    if (encsa_spi_out) *encsa_spi_out = s->encsa_spi;
    if (encsa_auth_key_out) *encsa_auth_key_out = s->encsa_auth_key;
    if (encsa_enc_key_out) *encsa_enc_key_out = s->encsa_enc_key;
    if (decsa_spi_out) *decsa_spi_out = s->decsa_spi;
    if (decsa_auth_key_out) *decsa_auth_key_out = s->decsa_auth_key;
    if (decsa_enc_key_out) *decsa_enc_key_out = s->decsa_enc_key;
    return 0;
}

// Returns 1, the index to pass to ccc_subnet_next, after storing subnet 0. It returns 0 when there
// are no subnets.
int ccc_subnet_first(ccc_session *s, uint32_t *address_out, uint32_t *mask_out) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return 0;
    }
    if (s->subnet_count < 1 || !s->subnets) return 0;
    storeSubnet(s, 0, address_out, mask_out);
    return 1;
}

// Stores subnet `index` and returns index + 1, so a caller loops until 0. With two subnets: first
// gives subnet 0 and returns 1, next(1) gives subnet 1 and returns 2, and next(2) returns 0.
int ccc_subnet_next(ccc_session *s, int32_t index, uint32_t *address_out, uint32_t *mask_out) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return 0;
    }
    if (index < 0 || index >= s->subnet_count || !s->subnets) return 0;
    storeSubnet(s, index, address_out, mask_out);
    return index + 1;
}

} // extern "C"
