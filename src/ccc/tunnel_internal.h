/* Steps of the tunnel-client dialogue with a gateway and the pieces they share;
 * not part of the library's API. */
#ifndef SENTREL_CCC_TUNNEL_INTERNAL_H
#define SENTREL_CCC_TUNNEL_INTERNAL_H

#include "ccc.h"
#include "nac_reply.h"

#ifdef __cplusplus
extern "C" {
#endif

/* States of a tunnel-client session (ccc_session.state). */
#define CCC_TUNNEL_HELLO 0
#define CCC_TUNNEL_LOCATION 1
#define CCC_TUNNEL_AUTH_CHECK 2
#define CCC_TUNNEL_SETTINGS 3
#define CCC_TUNNEL_KMP 4

/* Keys are renewed by the host this long before they expire. */
#define CCC_TUNNEL_REAUTH_MARGIN 900

/* Sends body (wiped afterwards) to the gateway; flags are the CCC_REQ_QUIET_* of
 * request_ex. Returns 0 when a tree came back; the reply is released with
 * nac_release in every case. */
int tunnel_send(ccc_session *s, char *body, size_t body_size, int flags, nac_reply *reply);
/* After a failed exchange has been logged: a code still at 1 becomes own_code. */
void tunnel_own_code(ccc_session *s, int32_t own_code);

int tunnel_hello(ccc_session *s);
int tunnel_location(ccc_session *s);
int tunnel_settings(ccc_session *s);
int tunnel_kmp(ccc_session *s);

/* The subnets covering first..last (first <= last) from the bottom up, written
 * to out from index at when it is given; returns how many there are. */
size_t add_subnets(uint32_t first, uint32_t last, ccc_subnet *out, size_t at);
/* The subnets covering from..to without the gateway's address, written to out
 * when it is given; returns how many there are. */
size_t add_subnets_exclude(uint32_t from, uint32_t to, uint32_t gateway, ccc_subnet *out);
/* The same without the proxy's address as well (0: no proxy). */
size_t add_subnets_keep_out(uint32_t from, uint32_t to, uint32_t gateway, uint32_t proxy, ccc_subnet *out);

/* The text of a key-management refusal code. */
const char *kmp_error_text(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
