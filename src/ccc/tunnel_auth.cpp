// The tunnel client's user authentication: one exchange per call, with user and
// password, a PKCS#12 file, the user name alone, the answer to a challenge, or a
// certificate the host installed. The user name, the password and the answer are
// scrambled reversibly, so they only ever sit in buffers that are wiped and the
// request bodies that carry them stay out of the log.
#include <openssl/pkcs12.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "p12_store.h"
#include "setlite_values.h"
#include "tunnel_internal.h"

namespace {

// %.128s caps each scrambled field at 128 characters. A field of the longest allowed 63 characters
// becomes 126 characters of hex text.
const char kUserPassTemplate[] = "(CCCclientRequest\n"
                                 "\t:RequestHeader (\n"
                                 "\t\t:id (2)\n"
                                 "\t\t:type (UserPass)\n"
                                 "\t\t:session_id ()\n"
                                 "\t)\n"
                                 "\t:RequestData (\n"
                                 "\t\t:client_type (SYMBIAN)\n"
                                 "\t\t:endpoint_os (SYMBIAN)\n"
                                 "\t\t:username (%.128s)\n"
                                 "\t\t:password (%.128s)\n"
                                 "\t)\n"
                                 ")\n";

// This body is fixed and carries no user data.
const char kCertAuthBody[] = "(CCCclientRequest\n"
                             "    :RequestHeader (\n"
                             "        :id (1)\n"
                             "        :type (CertAuth)\n"
                             "        :session_id ()\n"
                             "    )\n"
                             "    :RequestData (\n"
                             "        :client_type (SYMBIAN)\n"
                             "        :endpoint_os (SYMBIAN)\n"
                             "    )\n"
                             ")\n";

// auth_session_id is filled from the session_id that the previous reply stored.
const char kChallengeTemplate[] = "(CCCclientRequest\n"
                                  "\t:RequestHeader (\n"
                                  "\t\t:id (1)\n"
                                  "\t\t:type (MultiChallange)\n"
                                  "\t\t:session_id ()\n"
                                  "\t)\n"
                                  "\t:RequestData (\n"
                                  "\t\t:client_type (SYMBIAN)\n"
                                  "\t\t:endpoint_os (SYMBIAN)\n"
                                  "\t\t:auth_session_id (%.128s)\n"
                                  "\t\t:user_input (%.128s)\n"
                                  "\t)\n"
                                  ")\n";

// This is the size of every request body. snprintf truncates anything longer.
constexpr size_t kBodyLen = 470;
constexpr size_t kFieldLen = 128;
// A field is scrambled into twice its length of hex text in a kFieldLen buffer.
constexpr size_t kMaxFieldChars = 63;
constexpr size_t kStatusCap = 32;
constexpr size_t kPromptChars = CCC_PROMPT_LEN;
constexpr size_t kErrorMessageChars = CCC_ERROR_DESC_LEN;

// These are the method numbers a host passes to ccc_auth_step. Anything above kInstalledCert is
// rejected.
enum Method : unsigned { kUserPass = 0, kCertFile = 1, kUserOnly = 2, kAnswer = 3, kInstalledCert = 4 };

// An answer of 63 characters scrambles into 126 hex characters plus a terminator, which fits the
// 128-byte field; 64 characters fail with the too-long error. The field is wiped on both paths.
int create_cr_req(ccc_session *s, const char *answer, char *body, size_t body_size) {
    const char *logname = "create_cr_req";
    char field[kFieldLen] = {0};
    const size_t length = strlen(answer);
    int rc = -1;
    if (length > kMaxFieldChars) {
        g_loggingFunctionln(logname, __LINE__, "%s input too large (%zu)", logname, length);
        s->error = CCC_E_AUTH_ANSWER_TOO_LONG;
    } else {
        scramble_into(field, answer, length);
        snprintf(body, body_size, kChallengeTemplate, s->session_id, field);
        rc = 0;
    }
    ccc_cleanse_buf(field, sizeof field);
    return rc;
}

// The credentials are the file path, a NUL, then the password, so the password starts right after
// the path's terminator. On success the certificate and key pass to the session. On a failed
// parse, whatever the parse left behind is freed here.
int ccc_read_pkcs12(ccc_session *s, const char *credentials) {
    const char *logname = "ccc_read_pkcs12";
    const char *path = credentials;
    const char *password = path + strlen(path) + 1;
    FILE *file = p12_open(path);
    if (!file) {
        const int reason = errno;
        g_loggingFunctionln(logname, __LINE__, "failed to open p12 file (%s) %s (%d)", path, strerror(reason),
                            reason);
        s->error = CCC_E_CERT_OPEN;
        return -1;
    }
    int rc = -1;
    PKCS12 *p12 = d2i_PKCS12_fp(file, NULL);
    if (!p12) {
        g_loggingFunctionln(logname, __LINE__, "failed to read p12 file");
        s->error = CCC_E_CERT_CORRUPT;
    } else {
        EVP_PKEY *key = NULL;
        X509 *cert = NULL;
        if (ccc_pkcs12_parse(s, p12, password, &key, &cert) == 1) {
            ccc_set_c_cert_and_key(s, cert, key);
            rc = 0;
        } else {
            EVP_PKEY_free(key);
            X509_free(cert);
        }
    }
    PKCS12_free(p12);
    fclose(file);
    return rc;
}

// Copies a scrambled value of at most `limit` characters into `out` (limit bytes,
// terminated only when shorter) and restores it in place, leaving half as many
// bytes, terminated.
int takeScrambled(ccc_session *s, setlite_child *node, const char *attr, char *out, size_t limit) {
    const char *logname = "auth_parse_is_resp_data";
    // A value exactly `limit` long is accepted but copied without a terminator. With limit 32, a
    // 33-character value fails with CCC_E_RESP_OSTRING.
    if (node->name_len > limit) {
        g_loggingFunctionln(logname, __LINE__, "%s: ovalue is too large %s (%.*s...)", logname, attr,
                            static_cast<int>(limit), node->name);
        s->error = CCC_E_RESP_OSTRING;
        return -1;
    }
    memcpy(out, node->name, node->name_len);
    if (node->name_len < limit) out[node->name_len] = '\0';
    d(reinterpret_cast<unsigned char *>(out), static_cast<int32_t>(node->name_len));
    return 0;
}

// Both length and bytes must match, so "tru" or "truer" is not "true".
bool valueIs(const setlite_child *node, const char *text) {
    const size_t length = strlen(text);
    return node->name_len == length && memcmp(node->name, text, length) == 0;
}

// "continue" stores the prompt and points *challenge at s->prompt. "done" succeeds only when
// is_authenticated is true; otherwise the error message goes to error_desc and the call fails with
// CCC_E_AUTH_REFUSED. The session_id is read last, and only on those two successful paths.
int readAnswer(ccc_session *s, setlite_child *data, char **challenge) {
    const char *logname = "auth_parse_is_resp_data";
    char status[kStatusCap];
    if (sv_text(s, logname, data, ":authn_status", status, sizeof status) != 0) return -1;
    if (strcmp(status, "continue") == 0) {
        setlite_child *prompt = sv_child(s, logname, data, ":prompt");
        if (!prompt || takeScrambled(s, prompt, ":prompt", s->prompt, kPromptChars) != 0) return -1;
        if (ccc_debug_level != 0) g_loggingFunctionln(logname, __LINE__, "%s: prompt %s", logname, s->prompt);
        if (challenge) *challenge = s->prompt;
    } else if (strcmp(status, "done") == 0) {
        setlite_child *accepted = sv_child(s, logname, data, ":is_authenticated");
        if (!accepted) return -1;
        if (!valueIs(accepted, "true")) {
            setlite_child *message = sv_child(s, logname, data, ":error_message");
            if (!message ||
                takeScrambled(s, message, ":error_message", s->error_desc, kErrorMessageChars) != 0)
                return -1;
            g_loggingFunctionln(logname, __LINE__, "%s: authentication failed: %s", logname, s->error_desc);
            s->error = CCC_E_AUTH_REFUSED;
            return -1;
        }
    } else {
        g_loggingFunctionln(logname, __LINE__, "%s: Unexpected authn_status %s", logname, status);
        s->error = CCC_E_AUTH_UNEXPECTED_AUTHN_STAT;
        return -1;
    }
    return sv_text(s, logname, data, ":session_id", s->session_id, sizeof s->session_id);
}

// *challenge is cleared before parsing, so a "done" reply leaves it null.
int readReply(ccc_session *s, setlite_child *root, char **challenge) {
    const char *logname = "auth";
    setlite_child *header = sv_child(s, logname, root, ":ResponseHeader");
    if (!header || auth_parse_resp_header(s, header) != 0) return -1;
    setlite_child *data = sv_child(s, logname, root, ":ResponseData");
    if (!data) return -1;
    if (challenge) *challenge = NULL;
    return readAnswer(s, data, challenge);
}

// The body of the method, or -1 with the error set; *type names the request.
int buildBody(ccc_session *s, unsigned int method, const char *credentials, char *body, const char **type) {
    const char *logname = "auth";
    if (method > kInstalledCert) {
        g_loggingFunctionln(logname, __LINE__, "unsupporte auth method (%d)", static_cast<int>(method));
        s->error = CCC_E_AUTH_METHOD;
        return -1;
    }
    // Only the installed certificate needs no credentials. A null here fails with the error left
    // as set by the caller.
    if (method != kInstalledCert && !credentials) {
        g_loggingFunctionln(logname, __LINE__, "%s: no credentials", logname);
        return -1;
    }
    switch (method) {
    // kUserOnly sends the same request with an empty password.
    case kUserPass:
    case kUserOnly:
        *type = "UserPass";
        return create_user_pass_req(s, credentials, body, kBodyLen, method == kUserPass);
    case kAnswer:
        *type = "MultiChallange";
        return create_cr_req(s, credentials, body, kBodyLen);
    // The file's certificate and key are loaded into the session, then the same CertAuth body as
    // for an installed certificate is sent.
    case kCertFile:
        if (ccc_read_pkcs12(s, credentials) != 0) return -1;
        break;
    default:
        if (!s->client_cert || !s->client_key) {
            s->error = CCC_E_MISSING_RSA_TOKEN;
            return -1;
        }
    }
    *type = "CertAuth";
    ccc_copy_text(body, kBodyLen, kCertAuthBody);
    return 0;
}

int auth(ccc_session *s, unsigned int method, const char *credentials, char **challenge) {
    const char *logname = "auth";
    char body[kBodyLen] = {0};
    const char *type = "";
    if (buildBody(s, method, credentials, body, &type) != 0) {
        ccc_cleanse_buf(body, sizeof body);
        return -1;
    }
    // A certificate request passes 1 to request_ex and is logged in full. All others pass 0 with
    // CCC_REQ_QUIET_BODY, which keeps the scrambled body out of the log.
    const bool certificate = strcmp(type, "CertAuth") == 0;
    char *buffer = NULL;
    int32_t length = 0;
    setlite_child *root =
        request_ex(s, body, certificate ? 1 : 0, &buffer, &length, certificate ? 0 : CCC_REQ_QUIET_BODY);
    ccc_cleanse_buf(body, sizeof body);
    // A certificate serves one exchange; the host installs it again for the next.
    X509_free(s->client_cert);
    // This runs after every attempt, successful or not, so each certificate exchange needs the
    // certificate and key set again.
    EVP_PKEY_free(s->client_key);
    s->client_cert = NULL;
    s->client_key = NULL;

    int rc = -1;
    if (!root) {
        g_loggingFunctionln(logname, __LINE__, "%s failed (%d)", type, s->error);
        // Only a failure that left the error at CCC_E_NONE is given the generic authentication
        // error.
        if (s->error == CCC_E_NONE) s->error = CCC_E_AUTH;
    } else {
        rc = readReply(s, root, challenge);
        setlite_free(root);
    }
    // The reply buffer is wiped up to its length before it is freed. A negative length counts as
    // 0.
    if (buffer) {
        ccc_cleanse_buf(buffer, static_cast<size_t>(length > 0 ? length : 0));
        free(buffer);
    }
    return rc;
}

} // namespace

extern "C" {

// With with_password, the credentials are the user, a NUL, then the password; without it the
// password is empty. The user is checked against 63 characters before the password, and both
// buffers are wiped on every path.
int create_user_pass_req(ccc_session *s, const char *credentials, char *body, size_t body_size,
                         int with_password) {
    const char *logname = "create_user_pass_req";
    char user[kFieldLen] = {0};
    char password[kFieldLen] = {0};
    const size_t userLength = strlen(credentials);
    int rc = -1;
    if (userLength > kMaxFieldChars) {
        g_loggingFunctionln(logname, __LINE__, "user too large (%zu)", userLength);
        s->error = CCC_E_AUTH_USER_TOO_LONG;
    } else {
        const char *given = with_password ? credentials + userLength + 1 : "";
        const size_t passwordLength = strlen(given);
        if (passwordLength > kMaxFieldChars) {
            g_loggingFunctionln(logname, __LINE__, "password too large (%zu)", passwordLength);
            s->error = CCC_E_AUTH_PASSWORD_TOO_LONG;
        } else {
            scramble_into(password, given, passwordLength);
            scramble_into(user, credentials, userLength);
            snprintf(body, body_size, kUserPassTemplate, user, password);
            rc = 0;
        }
    }
    ccc_cleanse_buf(user, sizeof user);
    ccc_cleanse_buf(password, sizeof password);
    return rc;
}

// The error becomes CCC_E_NONE only on success. *challenge_out points at the session's prompt when
// the server asks to continue and is null when authentication is done.
int ccc_auth_step(ccc_session *s, unsigned int method, const char *credentials, char **challenge_out) {
    if (!s) {
        g_loggingFunctionln("ccc_auth_step", __LINE__, "%s: null object", "ccc_auth_step");
        return -1;
    }
    s->error = CCC_E_GENERAL;
    s->error_desc[0] = '\0';
    if (ccc_debug_level != 0) g_loggingFunctionln("auth", __LINE__, "===%s===", "auth");
    if (auth(s, method, credentials, challenge_out) != 0) {
        g_loggingFunctionln("ccc_auth_step", __LINE__, "auth failed");
        return -1;
    }
    s->error = CCC_E_NONE;
    return 0;
}

} // extern "C"
