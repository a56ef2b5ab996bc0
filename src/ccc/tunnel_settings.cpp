// The tunnel client's settings: the split-tunnel range policy, the user's groups
// and the desktop firewall policy, each fetched only when the gateway holds a
// newer version than the session.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "setlite_values.h"
#include "tunnel_internal.h"

namespace {

// Each held policy id is sent as the current version, cut at 128 characters. The reply names only
// the policies the gateway holds newer.
const char kSettingsTemplate[] = "(CCCclientRequest\n"
                                 "    :RequestHeader (\n"
                                 "        :id (3)\n"
                                 "        :session_id (%.128s)\n"
                                 "        :type (ClientSettings)\n"
                                 "        :protocol_version (100)\n"
                                 "    )\n"
                                 "    :RequestData (ClientSettings\n"
                                 "        :requested_policies_and_current_versions (\n"
                                 "            :range (%.128s)\n"
                                 "            :user_groups (%.128s)\n"
                                 "            :desktop (%.128s)\n"
                                 "        )\n"
                                 "    )\n"
                                 ")\n";

constexpr size_t kSettingsBufferLen = 860;

// The do-while wrapper lets TRACE_AS stand as the single statement of an if, as readSettings uses
// it.
#define TRACE_AS(logname, ...)                                                                               \
    do {                                                                                                     \
        if (ccc_debug_level != 0) g_loggingFunctionln((logname), __LINE__, __VA_ARGS__);                     \
    } while (0)

// A policy's version id and its settings. The id is taken over only once the
// settings are in place: a policy that failed half-way is asked for again by the
// next cycle, with the version still held.
struct Policy {
    // Points into the reply tree, so it is used only before tunnel_settings releases the reply.
    setlite_child *settings;
    char id[CCC_POLICY_ID_LEN];
};

// Both ":id" and ":settings" are required. When ":id" fails, out->settings is left unset.
int readPolicy(ccc_session *s, const char *logname, setlite_child *policy, Policy *out) {
    if (sv_text(s, logname, policy, ":id", out->id, sizeof out->id) != 0) return -1;
    out->settings = sv_child(s, logname, policy, ":settings");
    return out->settings ? 0 : -1;
}

// Takes over the id; returns whether it differs from the one held.
int32_t takeId(char *held, size_t capacity, const char *id) {
    // The held id is replaced whatever the result. For example, held "5" and id "6" returns 1 and
    // leaves "6" held.
    const int32_t changed = strcmp(held, id) != 0;
    ccc_copy_text(held, capacity, id);
    return changed;
}

// Makes two passes over the ":" entries. The first checks every address and counts the subnets
// with a null output, and the second writes into an array of exactly that size. The second pass
// ignores the address results because the first has already failed on any bad one.
int handle_range(ccc_session *s, setlite_child *range) {
    const char *logname = "handle_range";
    Policy policy;
    if (readPolicy(s, logname, range, &policy) != 0) return -1;
    size_t count = 0;
    for (setlite_child *e = setlite_first(policy.settings, ":", 1); e; e = setlite_next(e, ":", 1)) {
        uint32_t from = 0;
        uint32_t to = 0;
        if (sv_addr(s, logname, e, ":from", &from) != 0 || sv_addr(s, logname, e, ":to", &to) != 0) return -1;
        // Each range leaves out the gateway's and the proxy's addresses, so neither is covered by
        // a split-tunnel subnet.
        count += add_subnets_keep_out(from, to, s->peer_addr, s->proxy_addr, NULL);
    }
    ccc_subnet *subnets = NULL;
    // The cap keeps count times the element size within INT32_MAX, which also lets subnet_count
    // hold it as an int32_t. With count 0 nothing is allocated and subnets stays null.
    if (count > static_cast<size_t>(INT32_MAX) / sizeof(ccc_subnet) ||
        (count > 0 && !(subnets = static_cast<ccc_subnet *>(calloc(count, sizeof(ccc_subnet)))))) {
        g_loggingFunctionln(logname, __LINE__, "failed to allocate subnet array (%d)",
                            static_cast<int>(count));
        s->error = CCC_E_SETTINGS_ALLOC;
        return -1;
    }
    if (count == 0) TRACE_AS(logname, "skip allocate subnet array (%d)", 0);
    size_t filled = 0;
    for (setlite_child *e = setlite_first(policy.settings, ":", 1); e && subnets;
         e = setlite_next(e, ":", 1)) {
        uint32_t from = 0;
        uint32_t to = 0;
        sv_addr(s, logname, e, ":from", &from);
        sv_addr(s, logname, e, ":to", &to);
        filled += add_subnets_keep_out(from, to, s->peer_addr, s->proxy_addr, subnets + filled);
    }
    // The old array is freed only once the new one is complete, so any earlier return leaves the
    // subnets, the count and the id as held.
    free(s->subnets);
    s->subnets = subnets;
    s->subnet_count = static_cast<int32_t>(count);
    // A new range id counts as a network change, while the group and desktop ids raise
    // policy_changed.
    if (takeId(s->range_policy_id, sizeof s->range_policy_id, policy.id)) s->net_changed = 1;
    return 0;
}

// The names of a ":" list as one block, each name ended by a NUL, then an empty
// name. A name is cut at a NUL inside it and an empty one is left out: either
// would make the block read as other names than the gateway sent.
char *groupBlock(setlite_child *settings, int *count) {
    // Reserves one byte per name plus its NUL, and one more for the final empty name. Names "a",
    // "" and "bc" give 1 + 2 + 1 + 3 = 7 bytes, the block "a\0bc\0\0" and count 2. The spare zeros
    // come from calloc.
    size_t size = 1;
    for (setlite_child *e = setlite_first(settings, ":", 1); e; e = setlite_next(e, ":", 1))
        size += e->name_len + 1;
    char *block = static_cast<char *>(calloc(size, 1));
    if (!block) return NULL;
    char *place = block;
    *count = 0;
    for (setlite_child *e = setlite_first(settings, ":", 1); e; e = setlite_next(e, ":", 1)) {
        const char *nul = static_cast<const char *>(memchr(e->name, '\0', e->name_len));
        const size_t length = nul ? static_cast<size_t>(nul - e->name) : e->name_len;
        if (length == 0) continue;
        memcpy(place, e->name, length);
        // place steps over the NUL that calloc has already set.
        place += length + 1;
        ++*count;
    }
    return block;
}

int handle_user_groups(ccc_session *s, setlite_child *groups) {
    const char *logname = "handle_user_groups";
    Policy policy;
    if (readPolicy(s, logname, groups, &policy) != 0) return -1;
    int count = 0;
    char *block = groupBlock(policy.settings, &count);
    // count is still 0 here, because groupBlock sets it only after its allocation succeeds.
    if (!block) {
        g_loggingFunctionln(logname, __LINE__, "failed to allocate groups array (%d)", count);
        s->error = CCC_E_SETTINGS_ALLOC;
        return -1;
    }
    free(s->user_groups);
    s->user_groups = block;
    g_loggingFunctionln(logname, __LINE__, "user_groups: %d", count);
    // The walk stops at the first empty name, which groupBlock puts only at the end.
    for (const char *name = block; *name; name += strlen(name) + 1)
        g_loggingFunctionln(logname, __LINE__, "  %s", name);
    if (takeId(s->user_groups_policy_id, sizeof s->user_groups_policy_id, policy.id)) s->policy_changed = 1;
    return 0;
}

// The rules held stay in force until a new policy has been read whole.
int handle_desktop(ccc_session *s, setlite_child *desktop) {
    const char *logname = "handle_desktop";
    Policy policy;
    if (readPolicy(s, logname, desktop, &policy) != 0) return -1;
    // Only the first ":" entry is handed to fw_parse_rules. A policy with no entries fails like
    // one that does not parse.
    setlite_child *entry = setlite_first(policy.settings, ":", 1);
    fw_rule *rules = entry ? fw_parse_rules(entry) : NULL;
    if (!rules) {
        g_loggingFunctionln(logname, __LINE__, "failed to parse rules");
        s->error = CCC_E_POLICY_RULES;
        return -1;
    }
    fw_free_rules(s->fw_rules);
    s->fw_rules = rules;
    if (ccc_debug_level != 0) fw_dump_rules(rules);
    if (takeId(s->desktop_policy_id, sizeof s->desktop_policy_id, policy.id)) s->policy_changed = 1;
    return 0;
}

// Policies are handled in the order range, user groups, desktop, and an absent one keeps what the
// session holds. A failure stops the rest, but the policies already handled stay taken over with
// their new ids.
int readSettings(ccc_session *s, setlite_child *root) {
    const char *logname = "settings";
    setlite_child *data = sv_child(s, logname, root, ":ResponseData");
    setlite_child *updated = sv_child(s, logname, data, ":updated_policies");
    if (!updated) return -1;

    // The length arguments are the lengths of the names: 6 for ":range", 12 for ":user_groups" and
    // 8 for ":desktop".
    setlite_child *range = setlite_first(updated, ":range", 6);
    if (!range) TRACE_AS(logname, "range policy was not updated");
    if (range && handle_range(s, range) != 0) return -1;
    setlite_child *groups = setlite_first(updated, ":user_groups", 12);
    if (!groups) TRACE_AS(logname, "user_groups policy was not updated");
    if (groups && handle_user_groups(s, groups) != 0) return -1;
    setlite_child *desktop = setlite_first(updated, ":desktop", 8);
    if (!desktop) TRACE_AS(logname, "desktop policy was not updated");
    if (desktop && handle_desktop(s, desktop) != 0) return -1;
    return 0;
}

} // namespace

extern "C" {

// On success the state moves to CCC_TUNNEL_KMP. net_changed and policy_changed may have been
// raised here, and the key-management step may raise net_changed further.
int tunnel_settings(ccc_session *s) {
    const char *logname = "settings";
    char body[kSettingsBufferLen];
    snprintf(body, sizeof body, kSettingsTemplate, s->session_id, s->range_policy_id,
             s->user_groups_policy_id, s->desktop_policy_id);
    nac_reply reply = {NULL, NULL, 0};
    if (tunnel_send(s, body, sizeof body, 0, &reply) != 0) {
        g_loggingFunctionln(logname, __LINE__, "ClientSettings failed");
        tunnel_own_code(s, CCC_E_SETTINGS);
        nac_release(&reply);
        return -1;
    }
    const int rc = readSettings(s, reply.root);
    // The reply is released only after readSettings, because each Policy's settings point into its
    // tree.
    nac_release(&reply);
    if (rc != 0) return -1;
    s->state = CCC_TUNNEL_KMP;
    s->error = CCC_E_NONE;
    return CCC_I_CONTINUE;
}

} // extern "C"
