// The wrapper's operations on a gateway: the session they run on, the check of
// the gateway's certificate and the connection with its login.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "wrapper_internal.h"

namespace {

// A port attribute as a number: absent is 0 (the session's default). Anything
// but a decimal number up to 65535 is refused, so that a typing mistake does not
// silently connect to the default port.
bool portNumber(const char *text, int32_t *port) {
    *port = 0;
    // A first character that is not a digit is refused before strtol sees it, because strtol would
    // accept a sign or leading spaces: "-1", "+80", " 80" and "" all fail here, while "0" passes
    // and gives 0, the same as an absent attribute.
    if (!text) return true;
    if (*text < '0' || *text > '9') return false;
    // strtol reports overflow only through errno (ERANGE), so a value left over from an earlier
    // call must be cleared first.
    errno = 0;
    char *end = nullptr;
    const long value = strtol(text, &end, 10);
    // Trailing text and values out of range are refused: "80x" stops at 'x', and "70000" is above
    // 65535.
    if (errno != 0 || *end != '\0' || value > 65535) return false;
    *port = static_cast<int32_t>(value);
    return true;
}

bool attributePort(ccchl *h, int index, int32_t *port) {
    // A bad attribute is logged with its text and recorded on the handle with ccchl_fail, so
    // callers only need to give up.
    if (portNumber(h->attributes[index], port)) return true;
    const char *logname = "ccchl_port";
    g_loggingFunctionln(logname, __LINE__, "%s: bad port number (%s)", logname, h->attributes[index]);
    ccchl_fail(h, "Invalid port number");
    return false;
}

// ccc_iter's answers until the session is connected or cannot go on.
bool iterate(ccchl *h, ccc_session *s) {
    const char *logname = "iterate";
    for (;;) {
        const int rc = ccc_iter(s);
        switch (rc) {
        // Every path back to the caller returns true only for CCC_I_DONE; an upgrade or
        // authentication step that succeeds loops for the next answer.
        case CCC_I_DONE:
            return true;
        case CCC_I_CONTINUE:
            continue;
        case CCC_I_UPGRADE:
            if (h->callbacks.upgrade && h->callbacks.upgrade(h, s) == 0) continue;
            g_loggingFunctionln(logname, __LINE__, "%s: upgrade callback failed", logname);
            ccchl_fail(h, "Internal error - upgrade callback failed");
            return false;
        case CCC_I_AUTH:
            if (ccchl_authenticate(h, s) != 0) return false;
            continue;
        case -1:
            g_loggingFunctionln(logname, __LINE__, "%s: ccc_iter failed: %s (%d)", logname, ccc_error_msg(s),
                                ccc_error(s));
            ccchl_fail_session(h, s);
            return false;
        // An unexpected code returns false without recording an error; ccchl_connect covers that
        // through its h->error check.
        default:
            g_loggingFunctionln(logname, __LINE__, "%s: ccc_iter returned unexpected value (%d)", logname,
                                rc);
            return false;
        }
    }
}

} // namespace

extern "C" {

ccc_session *ccchl_new_session(ccchl *h) {
    int32_t port = 0;
    // The port is checked before ccc_init, so a bad port attribute never creates a session.
    if (!attributePort(h, CCCHL_PORT, &port)) return nullptr;
    ccc_session *s = ccc_init(h->attributes[CCCHL_HOST], port, 0, h->attributes[CCCHL_FINGERPRINT],
                              h->attributes[CCCHL_CN], h->client_version);
    if (!s) {
        ccchl_fail(h, "Internal error - ccc_init failed");
        return nullptr;
    }
    // The proxy is applied right after init; if its port is bad, the new session is destroyed so
    // nothing leaks, and the error has already been recorded.
    if (ccchl_apply_proxy(h, s) != 0) {
        ccc_destroy(s);
        return nullptr;
    }
    return s;
}

int ccchl_apply_proxy(ccchl *h, ccc_session *s) {
    int32_t port = 0;
    // A proxy port of 0 (no attribute) reaches ccc_proxy as the default, the same as for the main
    // port.
    if (!attributePort(h, CCCHL_PROXYPORT, &port)) return -1;
    ccc_proxy(s, h->attributes[CCCHL_PROXYHOST], port);
    return 0;
}

void ccchl_verify(ccchl *h) {
    if (!h) return;
    const char *logname = "ccchl_verify";
    ccchl_clear_error(h);
    // The buffers start zeroed, so the callback gets empty strings when no session could be made
    // and ccc_verify never ran.
    char fingerprint[CCC_FINGERPRINT_LEN] = {};
    char cn[CCC_CN_LEN] = {};
    int result = -1;
    if (ccc_session *s = ccchl_new_session(h)) {
        result = ccc_verify(s, fingerprint, cn) == 0 ? 0 : -1;
        if (result != 0) {
            g_loggingFunctionln(logname, __LINE__, "%s: ccc_verify failed: %s (%d)", logname,
                                ccc_error_msg(s), ccc_error(s));
            ccchl_fail_session(h, s);
        }
        // The verification session exists only for this call; it is destroyed whether or not
        // verification succeeded.
        ccc_destroy(s);
    }
    // When set, the callback runs on every path after the null-handle check, with result -1 for
    // both a failed session and a failed verification.
    if (h->callbacks.verify) h->callbacks.verify(h, result, fingerprint, cn);
}

void ccchl_connect(ccchl *h) {
    if (!h) return;
    ccchl_clear_error(h);
    ccc_session *s = h->session;
    bool ok = false;
    // An existing h->session is reused, but its proxy is applied again, so changed proxy
    // attributes take effect on the next connect.
    if (s) {
        ok = ccchl_apply_proxy(h, s) == 0;
    } else {
        // A new session is stored in the handle, so later calls reuse it; if creation failed,
        // h->session is left null.
        s = h->session = ccchl_new_session(h);
        ok = s != nullptr;
    }
    if (ok && iterate(h, s)) {
        if (h->callbacks.connect) h->callbacks.connect(h, 0, s);
        return;
    }
    const char *logname = "ccchl_connect";
    g_loggingFunctionln(logname, __LINE__, "%s: iterate failed", logname);
    // The session's error is recorded only when h->error is still 0, that is, when no step before
    // this one recorded a failure.
    if (h->error == 0 && s) ccchl_fail_session(h, s);
    // On failure the session is not destroyed; it stays in h->session and is passed to the
    // callback, and may be null.
    if (h->callbacks.connect) h->callbacks.connect(h, -1, s);
}

} // extern "C"
