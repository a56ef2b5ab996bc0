// Writes a firewall rule list to the library's default log writer, one line per
// fact, so that a policy received from a gateway can be read back in the log.
#include "fw_internal.h"

#include <cstdio>
#include <cstring>

namespace {

const char kDumpRule[] = "dump_rule";

void dumpRanges(const fw_range *range) {
    for (; range; range = range->next)
        FW_LOG(kDumpRule, "  %08x-%08x", range->first, range->last);
}

// "name protocol [port[-last]] [source port[-last]]" on one line.
void dumpService(const fw_service *service) {
    char line[FW_NAME_LEN + 80];
    int used = snprintf(line, sizeof line, "  %s %d", service->name, service->protocol);
    const int32_t ports[4] = {service->port_first, service->port_last, service->src_port_first,
                              service->src_port_last};
    for (int i = 0; i < 4; ++i) {
        if (ports[i] < 0 || used < 0 || static_cast<size_t>(used) >= sizeof line) continue;
        used += snprintf(line + used, sizeof line - static_cast<size_t>(used), i % 2 == 0 ? " %d" : "-%d",
                         ports[i]);
    }
    FW_LOG(kDumpRule, "%s", line);
}

void dumpRule(const fw_rule *rule) {
    FW_LOG(kDumpRule, "name: %s", rule->name);
    FW_LOG(kDumpRule, "dir: %s", rule->direction == FW_DIRECTION_OUT ? "out" : "in");
    FW_LOG(kDumpRule, "peer: %s", rule->peer_negated ? "not" : "");
    dumpRanges(rule->peer);
    FW_LOG(kDumpRule, "local: %s", "");
    for (const char *group = rule->groups; group && *group; group += strlen(group) + 1)
        FW_LOG(kDumpRule, "  %s", group);
    dumpRanges(rule->local);
    FW_LOG(kDumpRule, "service: %s", rule->services_negated ? "not" : "");
    for (const fw_service *service = rule->services; service; service = service->next)
        dumpService(service);
    FW_LOG(kDumpRule, "action: %d", rule->action);
    FW_LOG(kDumpRule, "track: %d", rule->track);
}

} // namespace

extern "C" {

void fw_dump_rules(fw_rule *list) {
    for (const fw_rule *rule = list; rule; rule = rule->next) {
        dumpRule(rule);
        FW_LOG("fw_dump_rules", "%s", "");
    }
}

} // extern "C"
