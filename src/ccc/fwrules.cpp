// The desktop firewall policy of the tunnel client: parsing a policy entry into
// its rule list, and releasing the list.
#include "fw_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Log names passed to FW_LOG for rule parsing and service parsing.
const char kParseRules[] = "fw_parse_rules";
const char kParseService[] = "parse_service";
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// Port 0 is refused for both :port and :src_port.
constexpr int32_t kPortMin = 1;
constexpr int32_t kPortMax = 65535;

void freeServices(fw_service *service) {
    while (service) {
        fw_service *next = service->next;
        free(service);
        service = next;
    }
}

// Freeing is safe on a partly parsed rule. calloc leaves unset fields null, and each helper stops
// on null.
void freeRule(fw_rule *rule) {
    free(rule->groups);
    fw_free_ranges(rule->local);
    fw_free_ranges(rule->peer);
    freeServices(rule->services);
    free(rule);
}

// A missing :op, or any other text, means not negated. The match is exact and case-sensitive.
bool isNotIn(setlite_child *side) {
    return fw_value_is(fw_child(side, ":op"), "not in");
}

// A value of one number: 1 read, 0 empty (nothing stored), -1 refused, also for a
// range where one number is wanted.
int oneNumber(setlite_child *entry, const char *attr, int32_t min, int32_t max, int32_t *out,
              const char *service) {
    // get_int_range has already stored the first number of a range such as "3-4", so got 2 resets
    // *out to -1 before refusing it.
    int32_t last = -1;
    const int got = get_int_range(entry, attr, min, max, out, &last);
    if (got != 2) return got;
    FW_LOG(kParseService, "%s: single value expected for %s (%s)", kParseService, attr, service);
    *out = -1;
    return -1;
}

// A value that must be given: an empty one is refused too.
int required(int got, const char *attr, const char *service) {
    // A refusal (-1) was already logged by get_int_range. Only the empty case (0) is logged here.
    if (got == 0) FW_LOG(kParseService, "%s: value expected for %s (%s)", kParseService, attr, service);
    return got > 0;
}

// ICMP keeps its type in port_first and its optional code in src_port_first. Any unknown kind,
// including the invalid 0 from parse_enum, gives false.
bool readServiceParameters(setlite_child *entry, fw_service *service, int32_t type) {
    const char *name = service->name;
    switch (type) {
    case 1:
        service->protocol = 1;
        return required(oneNumber(entry, ":icmp_type", 0, 255, &service->port_first, name), ":icmp_type",
                        name) &&
               oneNumber(entry, ":icmp_code", 0, 255, &service->src_port_first, name) >= 0;
    case 6:
    case 17:
        // :port must be present and non-empty. :src_port may be empty and then stays -1.
        service->protocol = type;
        return required(get_int_range(entry, ":port", kPortMin, kPortMax, &service->port_first,
                                      &service->port_last),
                        ":port", name) &&
               get_int_range(entry, ":src_port", kPortMin, kPortMax, &service->src_port_first,
                             &service->src_port_last) >= 0;
    case FW_SVC_OTHER:
        // The protocol number, 1..255, replaces the 256 of "other", and the ports stay -1.
        return required(oneNumber(entry, ":protocol", 1, 255, &service->protocol, name), ":protocol", name);
    default:
        return false;
    }
}

fw_service *parseService(setlite_child *entry) {
    fw_service *service = static_cast<fw_service *>(calloc(1, sizeof(fw_service)));
    if (!service) {
        FW_LOG(kParseService, "%s: service allocation failed", kParseService);
        return NULL;
    }
    // -1 marks a port as absent, and the dump skips it; "Any" keeps all four at -1.
    service->src_port_first = service->src_port_last = -1;
    service->port_first = service->port_last = -1;
    // Names longer than the buffer are cut by snprintf.
    snprintf(service->name, sizeof service->name, "%.*s", static_cast<int>(entry->name_len), entry->name);
    setlite_child *type = fw_child(entry, ":type");
    // "Any" stands for every service, as it stands for every address on the
    // address sides; it carries no type and keeps protocol 0 and no ports.
    if (!type && fw_value_is_nocase(entry, "Any")) return service;
    if (!type) {
        FW_LOG(kParseService, "%s: failed to find type (%s)", kParseService, service->name);
        free(service);
        return NULL;
    }
    const int32_t kind = parse_enum(type, &fw_enum_service_type);
    if (!readServiceParameters(entry, service, kind)) {
        free(service);
        return NULL;
    }
    return service;
}

bool parseServices(setlite_child *svc, fw_rule *rule) {
    // The tail pointer keeps the policy's order. On failure, the services linked so far stay on
    // the rule and freeRule frees them.
    fw_service **tail = &rule->services;
    for (setlite_child *c = setlite_first(svc, ":", 1); c; c = setlite_next(c, ":", 1)) {
        fw_service *service = parseService(c);
        if (!service) return false;
        *tail = service;
        tail = &service->next;
    }
    rule->services_negated = isNotIn(svc);
    return true;
}

// With no members the peer is every address, 0..255.255.255.255. On failure the ranges added so
// far stay on the rule.
bool parsePeer(setlite_child *peer, fw_rule *rule) {
    bool any = false;
    for (setlite_child *c = setlite_first(peer, ":", 1); c; c = setlite_next(c, ":", 1)) {
        any = true;
        if (range_add(c, &rule->peer, 0) != 0) return false;
    }
    if (!any && range_add_addr(&rule->peer, 0, kAllOnes) != 0) return false;
    rule->peer_negated = isNotIn(peer);
    return true;
}

// The user groups of the local side, each with the addresses it applies at.
bool parseLocal(setlite_child *local, fw_rule *rule) {
    setlite_child *compound = fw_child(local, ":compound");
    if (!compound) {
        FW_LOG(kParseRules, "%s: failed to find compound (%s)", kParseRules, rule->name);
        return false;
    }
    // Each name takes its bytes plus a NUL, and one more byte ends the block. "a" and "bc" need
    // 1+2+3 = 6 bytes: "a\0bc\0\0".
    size_t size = 1;
    for (setlite_child *c = setlite_first(compound, ":", 1); c; c = setlite_next(c, ":", 1))
        size += c->name_len + 1;
    rule->groups = static_cast<char *>(calloc(size, 1));
    if (!rule->groups) {
        FW_LOG(kParseRules, "%s: failed to allocate groups (%u)", kParseRules, static_cast<unsigned>(size));
        return false;
    }
    char *place = rule->groups;
    bool any = false;
    for (setlite_child *c = setlite_first(compound, ":", 1); c; c = setlite_next(c, ":", 1)) {
        any = true;
        memcpy(place, c->name, c->name_len);
        // calloc already zeroed the separators and the terminator, so skipping one byte leaves the
        // NUL in place.
        place += c->name_len + 1;
        setlite_child *at = fw_child(c, ":at");
        if (!at) {
            FW_LOG(kParseRules, "%s: failed to find ':at' (%s)", kParseRules, rule->name);
            return false;
        }
        if (range_add(at, &rule->local, 0) != 0) return false;
    }
    // With no groups the local side is every address. The groups block stays empty, though, so the
    // iterator never reports such a rule.
    return any || range_add_addr(&rule->local, 0, kAllOnes) == 0;
}

bool parseChoice(setlite_child *node, const char *attr, const char *what, const fw_enum *e, fw_rule *rule,
                 int32_t *out) {
    setlite_child *value = fw_child(node, attr);
    if (!value) {
        FW_LOG(kParseRules, "%s: failed to find %s (%s)", kParseRules, what, rule->name);
        return false;
    }
    *out = parse_enum(value, e);
    return *out != e->invalid;
}

bool parseRule(setlite_child *node, fw_rule *rule) {
    // The rule's name comes from the entry's attr, not from its value.
    snprintf(rule->name, sizeof rule->name, "%.*s", static_cast<int>(node->attr_len), node->attr);
    setlite_child *src = fw_child(node, ":src");
    if (!src) {
        FW_LOG(kParseRules, "%s: failed to find src (%s)", kParseRules, rule->name);
        return false;
    }
    setlite_child *dst = fw_child(node, ":dst");
    if (!dst) {
        FW_LOG(kParseRules, "%s: failed to find dst (%s)", kParseRules, rule->name);
        return false;
    }
    // A compound in :src makes the local side the source, so the rule is outgoing. Otherwise :dst
    // is local, and parseLocal then requires its compound.
    rule->direction = fw_child(src, ":compound") ? FW_DIRECTION_OUT : FW_DIRECTION_IN;
    setlite_child *local = rule->direction == FW_DIRECTION_OUT ? src : dst;
    setlite_child *peer = rule->direction == FW_DIRECTION_OUT ? dst : src;
    if (!parsePeer(peer, rule) || !parseLocal(local, rule)) return false;

    setlite_child *svc = fw_child(node, ":svc");
    if (!svc) {
        FW_LOG(kParseRules, "%s: failed to find svc (%s)", kParseRules, rule->name);
        return false;
    }
    // Services, action and track are read in that order, and the first failure stops the rule.
    return parseServices(svc, rule) &&
           parseChoice(node, ":act", "act", &fw_enum_action, rule, &rule->action) &&
           parseChoice(node, ":trk", "trk", &fw_enum_track, rule, &rule->track);
}

} // namespace

extern "C" {

// The whole list is built or none of it. Any failure frees every rule parsed so far and returns
// null, and a null or empty entry also gives null. Rules keep the entry's order.
fw_rule *fw_parse_rules(setlite_child *entry) {
    fw_rule *head = NULL;
    fw_rule **tail = &head;
    for (setlite_child *c = entry ? setlite_first(entry, NULL, 0) : NULL; c; c = setlite_next(c, NULL, 0)) {
        fw_rule *rule = static_cast<fw_rule *>(calloc(1, sizeof(fw_rule)));
        // A failed allocation is logged here and handled by the check below.
        if (!rule) FW_LOG(kParseRules, "%s: failed to allocate rule", kParseRules);
        if (!rule || !parseRule(c, rule)) {
            if (rule) freeRule(rule);
            fw_free_rules(head);
            return NULL;
        }
        *tail = rule;
        tail = &rule->next;
    }
    return head;
}

void fw_free_rules(fw_rule *list) {
    while (list) {
        fw_rule *next = list->next;
        freeRule(list);
        list = next;
    }
}

} // extern "C"
