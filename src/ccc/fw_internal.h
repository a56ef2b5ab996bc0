/* Pieces of the firewall policy parser shared by its source files; not part of
 * the library's API. Every diagnostic goes to the default writer ccc_logln under
 * the log name given, never through the host's log hook. */
#ifndef SENTREL_CCC_FW_INTERNAL_H
#define SENTREL_CCC_FW_INTERNAL_H

#include "ccc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FW_LOG(logname, ...) ccc_logln((logname), __LINE__, __VA_ARGS__)

/* Address objects nest through groups; the set reader already stops at 17 levels,
 * this bound keeps a hand-built tree from exhausting the stack as well. */
#define FW_MAX_OBJECT_DEPTH 64

/* One value of a named enumeration, compared without regard to case. */
typedef struct fw_enum_value {
    const char *name;
    int32_t value;
} fw_enum_value;

typedef struct fw_enum {
    const char *name; /* "service_type", "fw_action", ... for the log */
    const fw_enum_value *values;
    size_t count;
    int32_t invalid; /* the smallest value minus one */
} fw_enum;

extern const fw_enum fw_enum_service_type;
extern const fw_enum fw_enum_action;
extern const fw_enum fw_enum_track;
extern const fw_enum fw_enum_obj_type;

#define FW_OBJ_GROUP 0
#define FW_OBJ_GATEWAY 1
#define FW_OBJ_HOST 2
#define FW_OBJ_NETWORK 3
#define FW_OBJ_MACHINES_RANGE 4
#define FW_SVC_OTHER 256

/* The child of node under attr (with its leading ":"), or none. */
setlite_child *fw_child(setlite_child *node, const char *attr);
/* Whether the node's value is exactly `text` (bytes and length). */
int fw_value_is(const setlite_child *node, const char *text);
/* Whether the node's value equals `text` ignoring ASCII case (same length). */
int fw_value_is_nocase(const setlite_child *node, const char *text);

/* The value of the enumeration, or its invalid value after logging. */
int32_t parse_enum(setlite_child *node, const fw_enum *e);
/* Reads attr of node as "n" or "n-m" within min..max: -1 failed, 0 empty value
 * (nothing stored), 1 one number in *first, 2 two numbers in *first and *last. */
int get_int_range(setlite_child *node, const char *attr, int32_t min, int32_t max, int32_t *first,
                  int32_t *last);
/* The IPv4 address under attr in host byte order; -1 when missing or malformed. */
int get_addr(setlite_child *node, const char *attr, uint32_t *address);

/* Inserts first..last into the sorted list, merging what overlaps or touches. */
int range_add_addr(fw_range **list, uint32_t first, uint32_t last);
/* Adds the addresses of an address object; -1 when it is malformed. */
int range_add(setlite_child *node, fw_range **list, int depth);
void fw_free_ranges(fw_range *list);

#ifdef __cplusplus
}
#endif

#endif
