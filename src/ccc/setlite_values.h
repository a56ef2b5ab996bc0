/* Typed readers of reply values for the protocol operations.
 *
 * A value is the name of the node found under an attribute of a reply node. Each
 * reader looks the attribute up among the children of `parent` (exact bytes, the
 * leading ":" included, e.g. ":session_id"), checks and converts the value, and on
 * failure logs the fixed message through the library's log hook, with `logname` (the
 * operation's log name, e.g. "nac_hello") as the hook's function name and as the
 * message's first %s, sets the session's error code and returns -1. On success they
 * return 0 and leave the error code alone. A missing `parent` counts as a missing
 * attribute, so lookups can be chained without checks in between.
 *
 * Codes and messages:
 *   CCC_E_RESP_MISSING    missing attribute    "%s: failed to retrieve %s"
 *   CCC_E_RESP_TOO_LARGE  text too long        "%s: value is too large %s (%.*s...)"
 *   CCC_E_RESP_ADDRESS    not an IPv4 address  "%s: bad address value %s (%s)"
 *   CCC_E_RESP_UINT       malformed unsigned   "%s: uint value is malformed %s (%.*s...)" / "%s: uint value is malformed"
 *   CCC_E_RESP_INT        malformed integer    "%s: int value is malformed %s (%.*s...)"
 *   code  octet string too long   "%s: ovalue is too large %s (%.*s...)"
 *         (CCC_E_RESP_BUFFER for the agent, CCC_E_RESP_OSTRING for the tunnel client)
 */
#ifndef SENTREL_CCC_SETLITE_VALUES_H
#define SENTREL_CCC_SETLITE_VALUES_H

#include "ccc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest accepted integer and unsigned texts. */
#define SV_INT_MAX_CHARS 9
#define SV_UINT_MAX_CHARS 10

/* The child of `parent` under `attr`, or none after logging "failed to retrieve"
 * and setting CCC_E_RESP_MISSING. */
setlite_child *sv_child(ccc_session *s, const char *logname, setlite_child *parent, const char *attr);

/* Copies the value into `out` (`cap` bytes) NUL-terminated when its length plus one
 * fits in `cap`; otherwise CCC_E_RESP_TOO_LARGE and `out` is left unchanged. */
int sv_text(ccc_session *s, const char *logname, setlite_child *parent, const char *attr, char *out,
            size_t cap);

/* The same check and copy for a node already at hand (a list entry, say); `attr` is
 * only used in the message. */
int sv_node_text(ccc_session *s, const char *logname, setlite_child *node, const char *attr, char *out,
                 size_t cap);

/* A value of at most 9 characters read as a leading decimal number (leading blanks
 * and a sign allowed, conversion stops at the first non-digit, no digits gives 0);
 * longer: CCC_E_RESP_INT. */
int sv_int(ccc_session *s, const char *logname, setlite_child *parent, const char *attr, int32_t *out);

/* A value that begins with "0x" and has at most 10 characters, read with automatic
 * base detection and at most 0xFFFFFFFF; otherwise CCC_E_RESP_UINT. */
int sv_uint(ccc_session *s, const char *logname, setlite_child *parent, const char *attr, uint32_t *out);

/* A dotted IPv4 address of at most 15 characters into `out` in host byte order;
 * "255.255.255.255" gives all ones. Too long: CCC_E_RESP_TOO_LARGE; not an
 * address: CCC_E_RESP_ADDRESS. */
int sv_addr(ccc_session *s, const char *logname, setlite_child *parent, const char *attr, uint32_t *out);

/* Hexadecimal text of at most `limit` characters decoded two characters per byte
 * into `out`, which must hold limit / 2 + 1 bytes; each pair is read as a base-16
 * number up to its first non-hex character ("1g" gives 1, "g1" gives 0), an odd final
 * character is ignored, and a 0 byte follows the decoded bytes. The byte count goes to
 * `out_len`. Longer text: `code` (CCC_E_RESP_BUFFER for the agent, CCC_E_RESP_OSTRING for
 * the tunnel client). */
int sv_ostring(ccc_session *s, const char *logname, setlite_child *parent, const char *attr,
               unsigned char *out, size_t limit, int32_t code, int32_t *out_len);

#ifdef __cplusplus
}
#endif

#endif
