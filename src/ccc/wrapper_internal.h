/* What the wrapper's source files share; not part of the library's API. */
#ifndef SENTREL_CCC_WRAPPER_INTERNAL_H
#define SENTREL_CCC_WRAPPER_INTERNAL_H

#include <stddef.h>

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
/* How the split-tunnel routes went into a tunnel configuration: how many the
 * session holds, how many they became once merged, and whether even those did
 * not fit. */
typedef struct ccchl_routes_fit {
    size_t given;
    size_t merged;
    int too_many;
} ccchl_routes_fit;
/* ccchl_tunnel_conf that says, when the routes do not fit even merged, how many
 * there were. */
int ccchl_tunnel_conf_routes(ccc_session *s, char *buf, size_t size, ccchl_routes_fit *routes);
/* Starts (argv given) or stops (argv NULL) the helper process: 0 or -1. */
int ccchl_run(ccchl *h, char *const argv[]);

#ifdef __cplusplus
}
#endif

#endif
