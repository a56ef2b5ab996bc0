// The wrapper's certificate operations: enrollment with a registration key and
// renewal of the PKCS#12 file it wrote, each on a session of its own.
#include "internal.h"
#include "wrapper_internal.h"

extern "C" {

// Returns 0 for a NULL handle without calling back; otherwise returns the enroll callback's value,
// or 0 when none is set, so a failure shows only through the callback's argument or ccchl_error.
int ccchl_enroll_ex(ccchl *h, int flags) {
    if (!h) return 0;
    const char *logname = "ccchl_enroll";
    ccchl_clear_error(h);
    int result = -1;
    // When no session can be made, result stays -1 and the error comes from ccchl_new_session; the
    // callback still runs.
    if (ccc_session *s = ccchl_new_session(h)) {
        result = ccc_enroll_ex(s, h->attributes[CCCHL_REGKEY], h->attributes[CCCHL_P12FILE],
                               h->attributes[CCCHL_P12PASS], flags) == 0
                     ? 0
                     : -1;
        if (result != 0) {
            g_loggingFunctionln(logname, __LINE__, "%s: ccc_enroll failed: %s (%d)", logname,
                                ccc_error_msg(s), ccc_error(s));
            ccchl_fail_session(h, s);
        }
        // Runs only after ccchl_fail_session has copied the session's error text, which would
        // otherwise be read from a destroyed session.
        ccc_destroy(s);
    }
    return h->callbacks.enroll ? h->callbacks.enroll(h, result) : 0;
}

int ccchl_enroll(ccchl *h) {
    return ccchl_enroll_ex(h, 0);
}

int ccchl_renew(ccchl *h) {
    if (!h) return 0;
    const char *logname = "ccchl_renew";
    ccchl_clear_error(h);
    int result = -1;
    // A missing certificate file fails before any session is opened, and the renew callback still
    // gets -1.
    if (!h->attributes[CCCHL_P12FILE]) {
        g_loggingFunctionln(logname, __LINE__, "%s: missing p12 file", logname);
        ccchl_fail(h, "Missing certificate file");
    } else if (ccc_session *s = ccchl_new_session(h)) {
        result = ccc_renew(s, h->attributes[CCCHL_P12FILE], h->attributes[CCCHL_P12PASS]) == 0 ? 0 : -1;
        if (result != 0) {
            g_loggingFunctionln(logname, __LINE__, "%s: ccc_renew failed: %s (%d)", logname, ccc_error_msg(s),
                                ccc_error(s));
            ccchl_fail_session(h, s);
        }
        ccc_destroy(s);
    }
    return h->callbacks.renew ? h->callbacks.renew(h, result) : 0;
}

} // extern "C"
