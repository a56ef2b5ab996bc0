// The tunnel client's key management: the office-mode address and network
// parameters and the keys of the two security associations. The reply carries
// the keys, so it stays out of the log and every copy of a key is wiped.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "setlite_values.h"
#include "tunnel_internal.h"

namespace {

// %.128s cuts the session id. SPI and req_om_addr go out as eight hex digits, and rekey is "true"
// or "false".
const char kKmpTemplate[] = "(CCCclientRequest\n"
                            "    :RequestHeader (\n"
                            "        :id (4)\n"
                            "        :session_id (%.128s)\n"
                            "        :type (KeyManagement)\n"
                            "        :protocol_version (100)\n"
                            "    )\n"
                            "    :RequestData (\n"
                            "    \t:SPI (0x%08x)\n"
                            "\t\t:rekey (%.5s)\n"
                            "\t\t:req_om_addr (0x%08x)\n"
                            "    )\n"
                            ")\n";

constexpr size_t kKmpBufferLen = 396;
constexpr size_t kKeyHexLimit = 1025;
// An oversized key value reports the same code as a reply too large for its buffer.
constexpr int32_t kKeyTooLarge = CCC_E_RESP_BUFFER;

// One security association as the reply gives it.
struct SaKeys {
    uint32_t spi;
    // Holds the key bytes after reversal. Only the first encLen bytes (authLen for auth) are set.
    unsigned char enc[CCC_KEY_LEN];
    int32_t encLen;
    unsigned char auth[CCC_KEY_LEN];
    int32_t authLen;
};

// Everything a key-management reply carries, read whole before any of it is
// taken over: a reply that fails half-way leaves the session's keys as they were.
struct KmpReply {
    // omAddr is read first, in tunnel_kmp, and its absence is what marks the reply as a refusal.
    uint32_t omAddr, omMask, dns0, dns1, dns2;
    char domain[CCC_DOMAIN_NAME_LEN];
    int32_t lifetime;
    int32_t nattport;
    char encalg[CCC_ALG_NAME_LEN];
    char authalg[CCC_ALG_NAME_LEN];
    SaKeys out; // client_encsa, outbound
    SaKeys in;  // client_decsa, inbound
};

// The SPI of the outbound association comes from the clock; when the clock cannot
// be read, from the random generator, so that it still differs between exchanges.
uint32_t get_spi(struct timeval *now) {
    const char *logname = "get_spi";
    uint32_t spi = 0;
    // The SPI is the low 32 bits of the microseconds since the epoch: tv_sec 2 and tv_usec 5 give
    // 2000005. now is also the moment tunnel_kmp counts the key lifetime from, so it is filled on
    // both paths.
    if (gettimeofday(now, NULL) == 0) {
        spi = static_cast<uint32_t>(static_cast<uint64_t>(now->tv_sec) * 1000000u +
                                    static_cast<uint64_t>(now->tv_usec));
    } else {
        const int reason = errno;
        g_loggingFunctionln(logname, __LINE__, "%s: gettimeofday failed %s (%d)", logname, strerror(reason),
                            reason);
        // Whole-second time keeps the expiration usable when gettimeofday fails.
        now->tv_sec = time(NULL);
        now->tv_usec = 0;
        RAND_bytes(reinterpret_cast<unsigned char *>(&spi), sizeof spi);
    }
    if (ccc_debug_level != 0) g_loggingFunctionln(logname, __LINE__, "%s: spi is 0x%08x", logname, spi);
    return spi;
}

// A key in hexadecimal, decoded and stored last byte first. A value too long is
// refused without showing any of it: it may be a key.
int readKey(ccc_session *s, setlite_child *sa, const char *attr, unsigned char *key, int32_t *length) {
    const char *logname = "kmp";
    setlite_child *node = sv_child(s, logname, sa, attr);
    if (!node) return -1;
    // The node's name_len is checked before anything is decoded. The log shows the attribute's
    // name and an empty value.
    if (node->name_len > kKeyHexLimit) {
        g_loggingFunctionln(logname, __LINE__, "%s: ovalue is too large %s (%.*s...)", logname, attr, 0, "");
        s->error = kKeyTooLarge;
        return -1;
    }
    unsigned char decoded[kKeyHexLimit / 2 + 1];
    int32_t bytes = 0;
    // sv_ostring reports an oversized value with kKeyTooLarge as well.
    const int rc = sv_ostring(s, logname, sa, attr, decoded, kKeyHexLimit, kKeyTooLarge, &bytes);
    if (rc == 0) {
        // For example, decoded bytes 01 02 03 end up in key as 03 02 01.
        std::reverse_copy(decoded, decoded + bytes, key);
        *length = bytes;
    }
    // The local copy is wiped on success and on failure alike.
    OPENSSL_cleanse(decoded, sizeof decoded);
    return rc;
}

// Reads the SPI, then the encryption key, then the authentication key, stopping at the first one
// that is missing or unreadable.
int readSa(ccc_session *s, setlite_child *data, const char *attr, SaKeys *sa) {
    const char *logname = "kmp";
    setlite_child *node = sv_child(s, logname, data, attr);
    if (!node) return -1;
    if (sv_uint(s, logname, node, ":spi", &sa->spi) != 0) return -1;
    if (readKey(s, node, ":enckey", sa->enc, &sa->encLen) != 0) return -1;
    return readKey(s, node, ":authkey", sa->auth, &sa->authLen);
}

// Fills r only and changes nothing in the session, so a failure at any step leaves the held keys
// and network values in place.
int readReply(ccc_session *s, setlite_child *data, KmpReply *r) {
    const char *logname = "kmp";
    if (sv_uint(s, logname, data, ":om_subnet_mask", &r->omMask) != 0 ||
        sv_uint(s, logname, data, ":om_dns0", &r->dns0) != 0 ||
        sv_uint(s, logname, data, ":om_dns1", &r->dns1) != 0 ||
        sv_uint(s, logname, data, ":om_dns2", &r->dns2) != 0 ||
        sv_text(s, logname, data, ":om_domain_name", r->domain, sizeof r->domain) != 0 ||
        sv_int(s, logname, data, ":lifetime", &r->lifetime) != 0)
        return -1;
    setlite_child *udp = sv_child(s, logname, data, ":udpencapsulation");
    if (!udp) return -1;
    r->nattport = 0;
    // nattport is required, and read, only when ":udpencapsulation" is exactly "true". Any other
    // value leaves it at 0.
    if (udp->name_len == 4 && memcmp(udp->name, "true", 4) == 0 &&
        sv_int(s, logname, data, ":nattport", &r->nattport) != 0)
        return -1;
    if (sv_text(s, logname, data, ":encalg", r->encalg, sizeof r->encalg) != 0 ||
        sv_text(s, logname, data, ":authalg", r->authalg, sizeof r->authalg) != 0 ||
        readSa(s, data, ":client_encsa", &r->out) != 0 || readSa(s, data, ":client_decsa", &r->in) != 0)
        return -1;
    // The session keeps one enc_key_len and one auth_key_len, taken from the outbound association,
    // so both directions must have equal lengths.
    if (r->in.encLen != r->out.encLen) {
        g_loggingFunctionln(logname, __LINE__, "enc/dec key length mismatch (%u %u)",
                            static_cast<unsigned>(r->out.encLen), static_cast<unsigned>(r->in.encLen));
        s->error = CCC_E_KMP_ENC_KEY_LENGTH;
        return -1;
    }
    if (r->in.authLen != r->out.authLen) {
        g_loggingFunctionln(logname, __LINE__, "enc/dec auth key length mismatch (%u %u)",
                            static_cast<unsigned>(r->out.authLen), static_cast<unsigned>(r->in.authLen));
        s->error = CCC_E_KMP_AUTH_KEY_LENGTH;
        return -1;
    }
    return 0;
}

// The gateway's refusal code becomes the session's error text.
void takeRefusal(ccc_session *s, setlite_child *data) {
    const char *logname = "kmp";
    int32_t code = 0;
    // Without a readable error_code the error text stays as it was, but the error still becomes
    // CCC_E_KMP_REFUSED.
    if (sv_int(s, logname, data, ":error_code", &code) == 0) {
        CCC_COPY_FIELD(s->error_desc, kmp_error_text(code));
        g_loggingFunctionln(logname, __LINE__, "%s: (%d) %s", logname, code, s->error_desc);
    }
    s->error = CCC_E_KMP_REFUSED;
}

// Only ever raises changed. Clearing it is left to tunnel_hello at the start of a cycle.
void setIfChanged(uint32_t *held, uint32_t value, int32_t *changed) {
    if (*held != value) *changed = 1;
    *held = value;
}

// Network values and the domain name raise net_changed when they differ from those held. For
// example, noted.tv_sec 1000 and lifetime 3600 give an expiration of 4600.
void takeOver(ccc_session *s, const KmpReply &r, const struct timeval &noted) {
    setIfChanged(&s->om_addr, r.omAddr, &s->net_changed);
    setIfChanged(&s->om_subnet_mask, r.omMask, &s->net_changed);
    setIfChanged(&s->om_dns0, r.dns0, &s->net_changed);
    setIfChanged(&s->om_dns1, r.dns1, &s->net_changed);
    setIfChanged(&s->om_dns2, r.dns2, &s->net_changed);
    if (strcmp(s->om_domain_name, r.domain) != 0) s->net_changed = 1;
    CCC_COPY_FIELD(s->om_domain_name, r.domain);
    s->expiration = static_cast<uint32_t>(static_cast<int64_t>(noted.tv_sec) + r.lifetime);
    s->nattport = r.nattport;
    CCC_COPY_FIELD(s->encalg, r.encalg);
    CCC_COPY_FIELD(s->authalg, r.authalg);
    s->enc_key_len = r.out.encLen;
    s->auth_key_len = r.out.authLen;
    s->encsa_spi = r.out.spi;
    s->decsa_spi = r.in.spi;
    // All four key arrays are wiped whole before the copies, so bytes of a longer earlier key do
    // not remain past the new length.
    OPENSSL_cleanse(s->encsa_enc_key, sizeof s->encsa_enc_key);
    OPENSSL_cleanse(s->encsa_auth_key, sizeof s->encsa_auth_key);
    OPENSSL_cleanse(s->decsa_enc_key, sizeof s->decsa_enc_key);
    OPENSSL_cleanse(s->decsa_auth_key, sizeof s->decsa_auth_key);
    memcpy(s->encsa_enc_key, r.out.enc, static_cast<size_t>(r.out.encLen));
    memcpy(s->encsa_auth_key, r.out.auth, static_cast<size_t>(r.out.authLen));
    memcpy(s->decsa_enc_key, r.in.enc, static_cast<size_t>(r.in.encLen));
    memcpy(s->decsa_auth_key, r.in.auth, static_cast<size_t>(r.in.authLen));
}

} // namespace

extern "C" {

// The time is noted before the request goes out, so the lifetime counts from before the exchange.
// On success the state returns to CCC_TUNNEL_HELLO, and CCC_I_DONE ends the cycle.
int tunnel_kmp(ccc_session *s) {
    const char *logname = "kmp";
    struct timeval noted = {};
    const uint32_t spi = get_spi(&noted);
    char body[kKmpBufferLen];
    // rekey is "true" when an office-mode address is already held, and that address is sent as the
    // one requested. A session without one sends 0 and "false".
    snprintf(body, sizeof body, kKmpTemplate, s->session_id, spi, s->om_addr != 0 ? "true" : "false",
             s->om_addr);
    nac_reply reply = {NULL, NULL, 0};
    if (tunnel_send(s, body, sizeof body, CCC_REQ_QUIET_REPLY, &reply) != 0) {
        g_loggingFunctionln(logname, __LINE__, "KeyManagement failed");
        tunnel_own_code(s, CCC_E_KMP);
        nac_release(&reply);
        return -1;
    }
    KmpReply r = {};
    int rc = -1;
    setlite_child *data = sv_child(s, logname, reply.root, ":ResponseData");
    // A missing om_addr is taken as the gateway's refusal. When data itself is missing, neither
    // branch runs and rc stays -1.
    if (data && sv_uint(s, logname, data, ":om_addr", &r.omAddr) != 0) {
        takeRefusal(s, data);
    } else if (data && readReply(s, data, &r) == 0) {
        takeOver(s, r, noted);
        rc = 0;
    }
    // r held key bytes, and it is wiped on every path, including refusals and half-read replies.
    OPENSSL_cleanse(&r, sizeof r);
    nac_release(&reply);
    if (rc != 0) return -1;
    s->state = CCC_TUNNEL_HELLO;
    s->error = CCC_E_NONE;
    return CCC_I_DONE;
}

} // extern "C"
