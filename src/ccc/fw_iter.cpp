// Walking a firewall rule list: the rules that apply to the user's groups, and
// the ranges and services of each.
#include "fw_internal.h"
#include "internal.h"

#include <cstring>

namespace {

// A rule listing this group applies to every user, whatever the user's groups are and even when
// all_users_only is set.
const char kAllUsers[] = "All Users";

// Whether `name` is one of the names of a block that ends with an empty name.
bool inNames(const char *names, const char *name) {
    // A block such as "a\0bc\0\0" holds the names "a" and "bc"; a null block, or one that starts
    // with its empty name, matches nothing.
    for (const char *n = names; n && *n; n += strlen(n) + 1)
        if (strcmp(n, name) == 0) return true;
    return false;
}

// A rule with no groups, whether null or an empty block, never applies. A rule listing "Eng"
// applies to a user in "Eng" only while all_users_only is zero.
bool applies(const fw_rule *rule, const char *user_groups, int32_t all_users_only) {
    for (const char *group = rule->groups; group && *group; group += strlen(group) + 1) {
        if (strcmp(group, kAllUsers) == 0) return true;
        if (!all_users_only && inNames(user_groups, group)) return true;
    }
    return false;
}

// Returns the rule itself when it applies, and null once the list runs out.
fw_rule *firstApplying(const char *user_groups, int32_t all_users_only, fw_rule *rule) {
    while (rule && !applies(rule, user_groups, all_users_only))
        rule = rule->next;
    return rule;
}

} // namespace

extern "C" {

// Returns the rule after the one it reports, so the caller passes that pointer back to go on. A
// null return with *matched_out 1 means the last rule was reported. Only *matched_out 0 means
// nothing was filled. Each output pointer may be null.
fw_rule *fw_rule_iter(const char *user_groups, int32_t all_users_only, fw_rule *rule, int32_t *matched_out,
                      char **name_out, int32_t *direction_out, fw_range **src_out, int32_t *src_negated_out,
                      fw_range **dst_out, int32_t *dst_negated_out, fw_service **services_out,
                      int32_t *spare_out, int32_t *action_out, int32_t *track_out) {
    (void)spare_out;
    rule = firstApplying(user_groups, all_users_only, rule);
    if (matched_out) *matched_out = rule ? 1 : 0;
    if (!rule) return NULL;
    // Negation belongs to the peer side only. An outgoing rule gives local as source and peer as
    // destination, and the reverse for an incoming one. An incoming rule with peer_negated 1
    // reports src_negated 1 and dst_negated 0.
    const bool out = rule->direction == FW_DIRECTION_OUT;
    if (name_out) *name_out = rule->name;
    if (direction_out) *direction_out = rule->direction;
    if (src_out) *src_out = out ? rule->local : rule->peer;
    if (src_negated_out) *src_negated_out = out ? 0 : rule->peer_negated;
    if (dst_out) *dst_out = out ? rule->peer : rule->local;
    if (dst_negated_out) *dst_negated_out = out ? rule->peer_negated : 0;
    if (services_out) *services_out = rule->services;
    if (action_out) *action_out = rule->action;
    if (track_out) *track_out = rule->track;
    return rule->next;
}

// A null rule starts at the session's list, so passing back the null returned after the last rule
// begins again rather than ending. Loops stop on that null.
fw_rule *ccc_fw_rule_iter(ccc_session *s, int32_t all_users_only, fw_rule *rule, int32_t *changed_out,
                          int32_t *matched_out, char **name_out, int32_t *direction_out, fw_range **src_out,
                          int32_t *src_negated_out, fw_range **dst_out, int32_t *dst_negated_out,
                          fw_service **services_out, int32_t *spare_out, int32_t *action_out,
                          int32_t *track_out) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        if (matched_out) *matched_out = 0;
        return NULL;
    }
    // The change flag is reported before the list is checked, so an empty list still delivers it.
    if (changed_out) *changed_out = s->policy_changed;
    if (!rule) rule = s->fw_rules;
    if (!rule) {
        if (matched_out) *matched_out = 0;
        return NULL;
    }
    return fw_rule_iter(s->user_groups, all_users_only, rule, matched_out, name_out, direction_out, src_out,
                        src_negated_out, dst_out, dst_negated_out, services_out, spare_out, action_out,
                        track_out);
}

// Looks at the first applying rule at or after `rule`, or at the list head when rule is null. No
// session and no applying rule both give 0, the same as "not negated".
int32_t ccc_fw_services_negated(ccc_session *s, int32_t all_users_only, fw_rule *rule) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return 0;
    }
    rule = firstApplying(s->user_groups, all_users_only, rule ? rule : s->fw_rules);
    return rule ? rule->services_negated : 0;
}

// Outputs stay untouched when range is null.
fw_range *ccc_fw_range_iter(ccc_session *s, fw_range *range, uint32_t *first_out, uint32_t *last_out) {
    (void)s;
    if (!range) return NULL;
    if (first_out) *first_out = range->first;
    if (last_out) *last_out = range->last;
    return range->next;
}

fw_service *ccc_fw_service_iter(ccc_session *s, fw_service *service, char **name_out, uint8_t *protocol_out,
                                int32_t *src_port_first_out, int32_t *src_port_last_out,
                                int32_t *port_first_out, int32_t *port_last_out) {
    (void)s;
    if (!service) return NULL;
    if (name_out) *name_out = service->name;
    // Parsed protocols lie within 0..255, with 0 for "Any", so the narrowing keeps them whole.
    if (protocol_out) *protocol_out = static_cast<uint8_t>(service->protocol);
    if (src_port_first_out) *src_port_first_out = service->src_port_first;
    if (src_port_last_out) *src_port_last_out = service->src_port_last;
    if (port_first_out) *port_first_out = service->port_first;
    if (port_last_out) *port_last_out = service->port_last;
    return service->next;
}

} // extern "C"
