// User authentication: the password, prefixed with the PDP's login token, is
// RSA-encrypted with the PDP's key and sent with the user name.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "nac_reply.h"
#include "setlite_values.h"

namespace {

const char kAuthTemplate[] = "(CCCclientRequest\n"
                             "\t:RequestHeader (\n"
                             "\t\t:id (%d)\n"
                             "\t\t:session_id (%.128s)\n"
                             "\t\t:type (NACuserNpassAuth)\n"
                             "\t\t:protocol_version (100)\n"
                             "\t)\n"
                             "\t:RequestData (\n"
                             "\t\t:username (%.128s)\n"
                             "\t\t:password (%s)\n"
                             "\t\t:realm (default)\n"
                             "\t)\n"
                             ")\n";

// Room for the template and a 128-character user name around the hex ciphertext.
constexpr size_t kAuthRequestExtra = 471;
// Token plus password must stay below this; the largest key takes far less anyway.
constexpr size_t kPlaintextLimit = 2562;
constexpr int kMaxModulusBytes = 512;

// Encrypts in with the PDP's key into out (kMaxModulusBytes); returns the
// ciphertext length, which is the modulus size, or -1.
int qvRSA_public_encrypt(ccc_session *s, const unsigned char *in, size_t in_len, unsigned char *out) {
    // Takes the key from s->nac.public_key, the DER bytes that nac_handle_user_auth_methods stored
    // there after reversing them. Pads with PKCS#1 v1.5, so each call gives a different
    // ciphertext.
    CCC_TRACE("===%s===", __func__);
    // An empty plaintext is refused before the key is parsed.
    if (in_len == 0) {
        CCC_TRACE("%s PKERR_BAD_DATA", __func__);
        return -1;
    }
    // d2i_PublicKey moves the pointer it is given past the bytes it parsed, so it gets a local
    // copy and s->nac.public_key itself stays where it is.
    const unsigned char *der = s->nac.public_key;
    EVP_PKEY *key = d2i_PublicKey(EVP_PKEY_RSA, NULL, &der, s->nac.public_key_len);
    if (!key) {
        CCC_TRACE("%s PKERR_BAD_KEY rsa %p", __func__, static_cast<void *>(key));
        return -1;
    }
    // EVP_PKEY_get_size is the modulus length in bytes for RSA: for example 256 for a 2048-bit
    // key, and at most 512 (4096 bits) to fit out.
    const int size = EVP_PKEY_get_size(key);
    int result = -1;
    EVP_PKEY_CTX *ctx = NULL;
    // On input, EVP_PKEY_encrypt reads out_len as the room in out; on success it holds the
    // ciphertext length.
    size_t out_len = kMaxModulusBytes;
    if (size > kMaxModulusBytes) {
        CCC_LOG("%s out buffer length too short needs (%d bytes)", __func__, size);
    } else if (!(ctx = EVP_PKEY_CTX_new(key, NULL)) || EVP_PKEY_encrypt_init(ctx) != 1 ||
               EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
               EVP_PKEY_encrypt(ctx, out, &out_len, in, in_len) != 1) {
        // Also a plaintext longer than the modulus size minus 11.
        CCC_LOG("%s  failed PKERR_GENERAL_ERR", __func__);
    } else if (out_len != static_cast<size_t>(size)) {
        CCC_LOG("%s  failed len different from expected %d %d", __func__, static_cast<int>(out_len), size);
    } else {
        result = size;
    }
    // Both free calls accept NULL, so this cleanup also runs on the path where the size check
    // failed before a context was made.
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return result;
}

// Builds the request; NULL (error code set) on failure. The caller wipes and frees it.
char *nac_create_user_pass_req(ccc_session *s, const char *credentials) {
    CCC_TRACE("===%s===", __func__);
    // Starts from CCC_E_GENERAL, so an encryption failure below leaves the session at that code;
    // only a failed calloc sets a more exact one.
    s->error = CCC_E_GENERAL;
    s->error_desc[0] = '\0';
    const char *user = credentials;
    // credentials holds the user name, a NUL, then the password, so the password starts one byte
    // past the name's terminator.
    const char *password = user + strlen(user) + 1;
    const size_t token_len = strlen(s->nac.login_token);
    const size_t password_len = strlen(password);
    // Checked against the stack buffer plain, not against the key. RSA still refuses a plaintext
    // longer than the modulus size minus 11 (245 bytes for a 2048-bit key), and that fails in
    // qvRSA_public_encrypt.
    if (token_len + password_len >= kPlaintextLimit) {
        CCC_LOG("%s: failed to handle password", __func__);
        return NULL;
    }
    unsigned char plain[kPlaintextLimit] = {0};
    memcpy(plain, s->nac.login_token, token_len);
    memcpy(plain + token_len, password, password_len);
    // Twice the largest modulus: b2x spreads the bytes over the whole buffer.
    unsigned char cipher[2 * kMaxModulusBytes + 1] = {0};
    const int size = qvRSA_public_encrypt(s, plain, token_len + password_len, cipher);
    // The plaintext holds the password, so it is wiped as soon as it has been encrypted, before
    // the result is checked.
    OPENSSL_cleanse(plain, sizeof plain);
    if (size < 0) return NULL;
    // The ciphertext goes on the wire last byte first, the same order in which the PDP's public
    // key arrives, and is then spelled as lowercase hex.
    std::reverse(cipher, cipher + size);
    b2x(cipher, size);
    cipher[2 * size] = '\0';

    // Worked example: a 2048-bit key gives size 256 and 512 hex characters, so capacity = 512 +
    // 471 = 983 bytes.
    const size_t capacity = 2 * static_cast<size_t>(size) + kAuthRequestExtra;
    char *body = static_cast<char *>(calloc(capacity, 1));
    if (!body) {
        CCC_LOG("%s: calloc() %d failed %s (%d)", __func__, static_cast<int>(capacity), strerror(errno),
                errno);
        s->error = CCC_E_AUTH_CALLOC;
    } else {
        // request_id moves on only when a body is actually built. The template's %.128s limits the
        // session id and the user name, which keeps the text inside capacity.
        snprintf(body, capacity, kAuthTemplate, s->request_id++, s->session_id, user,
                 reinterpret_cast<char *>(cipher));
    }
    OPENSSL_cleanse(cipher, sizeof cipher);
    return body;
}

// Reads :ReturnCode from :ResponseData. The challenge is set only to NULL and is never filled.
int nac_auth_parse_resp_data(ccc_session *s, setlite_child *data, char **challenge) {
    CCC_TRACE("===%s===", __func__);
    if (challenge) *challenge = NULL;
    int32_t code = 0;
    if (sv_int(s, __func__, data, ":ReturnCode", &code) != 0) return -1;
    if (code == NAC_RC_OK) {
        int32_t seconds = 0;
        if (sv_int(s, __func__, data, ":reAuthenticationInterval", &seconds) != 0) return -1;
        // The PDP sends the interval in seconds. It is kept in milliseconds, saturated at
        // INT32_MAX.
        s->nac.reauth_interval = nac_seconds_to_ms(seconds);
        s->error = CCC_E_NONE;
        return 0;
    }
    nac_take_error_desc(s, __func__, data);
    CCC_LOG("%s: authentication failed: %s", __func__, s->error_desc);
    // An unknown session sends the state machine back to CCC_NAC_START, so the next ccc_nac_iter
    // begins with a new hello.
    if (code == NAC_RC_SESSION_UNKNOWN) {
        s->error = CCC_E_NAC_SESSION_UNKNOWN;
        s->state = CCC_NAC_START;
    } else if (code == NAC_RC_WRONG_CREDENTIALS) {
        s->error = CCC_E_NAC_WRONG_CREDENTIALS;
    } else {
        s->error = CCC_E_NAC_AUTH_REJECTED;
    }
    return -1;
}

// Only method 0, user name and password, is handled. Any other method fails before a request is
// built.
int nac_auth(ccc_session *s, unsigned int method, const char *credentials, char **challenge) {
    s->error = CCC_E_GENERAL;
    s->error_desc[0] = '\0';
    CCC_TRACE("===%s===", __func__);
    if (method != 0) {
        CCC_LOG("unsupporte auth method (%d)", static_cast<int>(method));
        s->error = CCC_E_NAC_AUTH_METHOD_UNSUPPORTED;
        return -1;
    }
    char *body = nac_create_user_pass_req(s, credentials);
    if (!body) return -1;
    nac_reply reply;
    // The body carries the encrypted password: it stays out of the log.
    const int sent = nac_send(s, __func__, body, 1, CCC_E_NAC_AUTH, &reply);
    // The body is already wiped by nac_send; here it is only freed.
    free(body);
    if (sent != 0) {
        g_loggingFunctionln(__func__, __LINE__, "%s: failed", __func__);
        nac_release(&reply);
        return -1;
    }
    int rc = -1;
    setlite_child *header = nac_response_header(s, __func__, reply.root);
    // nac_response_header first takes the reply's :session_id. auth_parse_resp_header then accepts
    // only CCC_RC_OK.
    if (header && auth_parse_resp_header(s, header) == 0) {
        setlite_child *data = sv_child(s, __func__, reply.root, ":ResponseData");
        if (data) rc = nac_auth_parse_resp_data(s, data, challenge);
    }
    nac_release(&reply);
    return rc;
}

} // namespace

extern "C" {

// Public entry for the authentication step. The host calls it after ccc_nac_iter returned
// CCC_I_AUTH. On any failure, s->error holds the cause.
int ccc_nac_auth_step(ccc_session *s, unsigned int method, const char *credentials, char **challenge) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return -1;
    }
    if (!credentials) {
        CCC_LOG("%s: no credentials", __func__);
        s->error = CCC_E_GENERAL;
        return -1;
    }
    if (nac_auth(s, method, credentials, challenge) == 0) return 0;
    g_loggingFunctionln(__func__, __LINE__, "nac_auth failed");
    return -1;
}

// Maps a gateway's :return_code to the session's error. Every code except CCC_RC_OK returns -1.
// Codes not listed leave s->error as the caller set it.
int auth_parse_resp_header(ccc_session *s, setlite_child *response_header) {
    // The traces appear under this fixed name, not under this function's own name.
    const char *logname = "ccc_server_rc_to_error";
    int32_t code = 0;
    if (sv_int(s, __func__, response_header, ":return_code", &code) != 0) return -1;
    switch (code) {
    case CCC_RC_OK:
        return 0;
    case CCC_RC_CLIENT_BAD_FORMAT:
        CCC_TRACE("%s: CCC_CLIENT_BAD_FORMAT\n", logname);
        s->error = CCC_E_CLIENT_BAD_FORMAT;
        break;
    case CCC_RC_CLIENT_INVALID_CERT:
        CCC_TRACE("%s: CCC_CLIENT_INVALID_CERT\n", logname);
        s->error = CCC_E_CLIENT_INVALID_CERT;
        break;
    case CCC_RC_CLIENT_IS_DISABLED_ON_GW:
        CCC_TRACE("%s: CCC_CLIENT_IS_DISABLED_ON_GW\n", logname);
        s->error = CCC_E_CLIENT_DISABLED;
        break;
    case CCC_RC_AUTH_CERT_NOT_ALLOWED:
        CCC_TRACE("%s: CCC_AUTH_CERT_NOT_ALLOWED\n", logname);
        s->error = CCC_E_CERT_AUTH_NOT_ALLOWED;
        break;
    default:
        break;
    }
    return -1;
}

// Sends the authentication-methods request again, which refreshes the PDP's public key and login
// token for a new ccc_nac_auth_step. The state is not changed.
int ccc_nac_start_reauth(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return -1;
    }
    s->error = CCC_E_GENERAL;
    s->error_desc[0] = '\0';
    if (nac_get_auth_methods(s) != 0) {
        CCC_LOG("nac get auth methods failed");
        return -1;
    }
    s->error = CCC_E_NONE;
    s->error_desc[0] = '\0';
    return 0;
}

} // extern "C"
