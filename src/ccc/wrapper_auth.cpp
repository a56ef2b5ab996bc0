// The user's login inside a wrapper connection: the method named by the "auth"
// attribute, its credentials packed for ccc_auth_step, and the challenge
// dialogue answered through the host's callback.
#include <openssl/crypto.h>

#include <cstring>

#include "internal.h"
#include "wrapper_internal.h"

namespace {

constexpr size_t kPackLen = 256;

enum Method : unsigned { kUserPass = 0, kCertFile = 1, kUserOnly = 2, kAnswer = 3, kInstalledCert = 4 };

// Appends text and its NUL while the packed length stays below the buffer's size.
bool packz(char *buf, size_t *length, const char *text) {
    const size_t n = strlen(text);
    if (*length + n + 1 >= kPackLen) {
        const char *logname = "packz";
        g_loggingFunctionln(logname, __LINE__, "%s: out of buffer space (%zu)", logname, kPackLen);
        return false;
    }
    memcpy(buf + *length, text, n + 1);
    *length += n + 1;
    return true;
}

// The method and packed credentials the "auth" attribute asks for; false with
// the error set.
bool credentials(ccchl *h, ccc_session *s, unsigned *method, char *buf) {
    const char *logname = "auth";
    const char *auth = h->attributes[CCCHL_AUTH];
    const char *first = nullptr;
    const char *second = nullptr;
    if (!auth) {
        g_loggingFunctionln(logname, __LINE__, "%s: missing auth method", logname);
        ccchl_fail(h, "Missing authentication method");
        return false;
    }
    if (strcmp(auth, "p") == 0) {
        first = h->attributes[CCCHL_USER];
        second = h->attributes[CCCHL_PASSWORD];
        if (!first || !second) {
            g_loggingFunctionln(logname, __LINE__, "%s: missing user and/or password", logname);
            ccchl_fail(h, "Missing user credentials");
            return false;
        }
        *method = kUserPass;
    } else if (strcmp(auth, "c") == 0) {
        first = h->attributes[CCCHL_P12FILE];
        second = h->attributes[CCCHL_P12PASS];
        if (!first || !second) {
            g_loggingFunctionln(logname, __LINE__, "%s: missing cert file and/or password", logname);
            ccchl_fail(h, "Missing certificate credentials");
            return false;
        }
        *method = kCertFile;
    } else if (strcmp(auth, "t") == 0) {
        if (!h->callbacks.cert_token || h->callbacks.cert_token(h, s) != 0) {
            g_loggingFunctionln(logname, __LINE__, "%s: failed to setup cert token", logname);
            ccchl_fail(h, "Internal error - cert token setup");
            return false;
        }
        *method = kInstalledCert;
        return true;
    } else if (strcmp(auth, "r") == 0) {
        first = h->attributes[CCCHL_USER];
        if (!first) {
            g_loggingFunctionln(logname, __LINE__, "%s: missing user", logname);
            ccchl_fail(h, "Missing user");
            return false;
        }
        *method = kUserOnly;
    } else {
        g_loggingFunctionln(logname, __LINE__, "%s: unsupported method '%s'", logname, auth);
        ccchl_fail(h, "Unsupported authentication method");
        return false;
    }
    // A text that does not fit would leave the gateway an empty password (which
    // starts a challenge dialogue) or no user: refuse instead.
    size_t length = 0;
    if (!packz(buf, &length, first) || (second && !packz(buf, &length, second))) {
        ccchl_fail(h, "Credentials too long");
        return false;
    }
    return true;
}

} // namespace

extern "C" {

int ccchl_authenticate(ccchl *h, ccc_session *s) {
    const char *logname = "auth";
    char buf[kPackLen] = {};
    unsigned method = 0;
    if (!credentials(h, s, &method, buf)) {
        OPENSSL_cleanse(buf, sizeof buf);
        return -1;
    }
    char *challenge = nullptr;
    int rc = ccc_auth_step(s, method, buf, &challenge);
    OPENSSL_cleanse(buf, sizeof buf);
    while (rc == 0 && challenge) {
        if (!h->callbacks.challenge || h->callbacks.challenge(h, challenge, buf, sizeof buf) != 0) {
            OPENSSL_cleanse(buf, sizeof buf);
            g_loggingFunctionln(logname, __LINE__, "%s: failed to retrieve auth response", logname);
            ccchl_fail(h, "Failed to retrieve authentication response");
            return -1;
        }
        buf[sizeof buf - 1] = '\0';
        challenge = nullptr;
        rc = ccc_auth_step(s, kAnswer, buf, &challenge);
        OPENSSL_cleanse(buf, sizeof buf);
    }
    if (rc == 0) return 0;
    g_loggingFunctionln(logname, __LINE__, "%s: ccc_auth_step failed: %s (%d)", logname, ccc_error_msg(s),
                        ccc_error(s));
    ccchl_fail_session(h, s);
    return -1;
}

} // extern "C"
