/* What the wrapper's source files share; not part of the library's API. */
#ifndef SENTREL_CCC_WRAPPER_INTERNAL_H
#define SENTREL_CCC_WRAPPER_INTERNAL_H

#include "ccc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Indexes into ccchl.attributes, in the order of the attribute names. */
enum ccchl_attr {
    CCCHL_HOST,
    CCCHL_PORT,
    CCCHL_PROXYHOST,
    CCCHL_PROXYPORT,
    CCCHL_FINGERPRINT,
    CCCHL_CN,
    CCCHL_AUTH,
    CCCHL_USER,
    CCCHL_P12FILE,
    CCCHL_PASSWORD,
    CCCHL_P12PASS,
    CCCHL_REGKEY
};

/* Every operation starts here: no error, no error text. */
void ccchl_clear_error(ccchl *h);
/* The wrapper's own failure: error -1 with a fixed text. */
void ccchl_fail(ccchl *h, const char *message);
/* A protocol call failed: the session's code and text. */
void ccchl_fail_session(ccchl *h, ccc_session *s);
/* A session set up from the attributes, or none with the error set. */
ccc_session *ccchl_new_session(ccchl *h);
/* Sets the session's proxy from the attributes; -1 with the error set when a
 * port is no port number. */
int ccchl_apply_proxy(ccchl *h, ccc_session *s);
/* The user's authentication for ccc_iter's CCC_I_AUTH: 0 when the session may
 * go on, -1 with the error set. */
int ccchl_authenticate(ccchl *h, ccc_session *s);
/* Starts (argv given) or stops (argv NULL) the helper process: 0 or -1. */
int ccchl_run(ccchl *h, char *const argv[]);

#ifdef __cplusplus
}
#endif

#endif
