/* Steps shared by the agent operations: sending a request built from a template
 * and reading the parts every reply has in common. */
#ifndef SENTREL_CCC_NAC_REPLY_H
#define SENTREL_CCC_NAC_REPLY_H

#include "ccc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* :ReturnCode values of the PDP. */
#define NAC_RC_OK 0
#define NAC_RC_SESSION_UNKNOWN 2
#define NAC_RC_IP_CHANGED 200
#define NAC_RC_CONFIG_CHANGED 201
#define NAC_RC_UPGRADE 202
#define NAC_RC_WRONG_CREDENTIALS 300

/* :ResponseHeader :return_code values of a gateway. */
#define CCC_RC_OK 600
#define CCC_RC_CLIENT_BAD_FORMAT 601
#define CCC_RC_CLIENT_INVALID_CERT 402
#define CCC_RC_CLIENT_IS_DISABLED_ON_GW 603
#define CCC_RC_AUTH_CERT_NOT_ALLOWED 505

/* Seconds from the PDP as milliseconds. Nine digits of seconds do not fit in 32
 * bits once multiplied, so the result saturates instead of wrapping around. */
static inline int32_t nac_seconds_to_ms(int32_t seconds) {
    const int64_t ms = (int64_t)seconds * 1000;
    if (ms > INT32_MAX) return INT32_MAX;
    if (ms < INT32_MIN) return INT32_MIN;
    return (int32_t)ms;
}

/* One exchange: the reply's tree and raw buffer, released together. */
typedef struct nac_reply {
    setlite_child *root;
    char *buffer;
    int32_t length;
} nac_reply;

/* Sends body with request() and wipes it. On failure logs "%s failed ccc->error %d"
 * under logname and replaces a code still at 1 by own_code (0: leave it). With quiet
 * set the body stays out of the log. Returns 0 when a tree came back. */
int nac_send(ccc_session *s, const char *logname, char *body, int quiet, int32_t own_code, nac_reply *reply);

/* Frees the tree, then wipes and frees the buffer. */
void nac_release(nac_reply *reply);

/* :ResponseHeader, after its :session_id replaced the session id; none (with
 * CCC_E_RESP_MISSING or CCC_E_RESP_TOO_LARGE) when either is missing or the id is too long. */
setlite_child *nac_response_header(ccc_session *s, const char *logname, setlite_child *root);

/* Empties the error description and copies :ErrorDesc of data into it; a missing
 * or too long text is logged only (the error code it set is the caller's to
 * replace) and leaves the description empty. */
void nac_take_error_desc(ccc_session *s, const char *logname, setlite_child *data);

/* Copies :UpgradeParamSet/:DOWNLOAD_URL of data into upgrade_url; -1 with
 * CCC_E_RESP_MISSING or CCC_E_RESP_TOO_LARGE when missing or too long. */
int nac_take_upgrade_url(ccc_session *s, const char *logname, setlite_child *data);

#ifdef __cplusplus
}
#endif

#endif
