// Feeds arbitrary bytes through the set-format reader into the firewall policy
// parser and checks what a host relies on: every rule, range and service can be
// walked, names are terminated within their fields, the group block ends with an
// empty name inside its allocation, and the list is released without a leak.
#include "ccc/ccc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void checkRanges(const fw_range *range) {
    for (; range; range = range->next)
        (void)range->first;
}

void checkRule(const fw_rule *rule) {
    check(memchr(rule->name, '\0', sizeof rule->name) != nullptr);
    check(rule->direction == 0 || rule->direction == 1);
    check(rule->action >= 0 && rule->action <= 2 && rule->track >= 0 && rule->track <= 2);
    // Reading the block name by name must stop at its empty name; ASan catches a
    // walk past the allocation.
    for (const char *g = rule->groups; g && *g; g += strlen(g) + 1) {
    }
    // A side may be empty: a group whose members all failed adds no address, and
    // the rule then covers none (or, negated, every one). The lists must still walk.
    checkRanges(rule->local);
    checkRanges(rule->peer);
    for (const fw_service *s = rule->services; s; s = s->next) {
        check(memchr(s->name, '\0', sizeof s->name) != nullptr);
        check(s->protocol >= 1 && s->protocol <= 255);
        check(s->port_first >= -1 && s->port_first <= 65535 && s->port_last >= -1 && s->port_last <= 65535);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The parser and the dump write to the library's error stream.
    ccc_err_fp = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    std::vector<char> text(data, data + size);
    uint32_t position = 0;
    int32_t remaining = static_cast<int32_t>(size);
    setlite_child *root = setlite_read(text.data(), &position, &remaining);
    if (!root) return 0;
    fw_rule *rules = fw_parse_rules(root);
    for (const fw_rule *rule = rules; rule; rule = rule->next)
        checkRule(rule);
    fw_dump_rules(rules);
    int32_t matched = 0;
    static const char groups[] = "All Users\0Staff\0";
    for (fw_rule *rule = rules; rule;)
        rule = fw_rule_iter(groups, 0, rule, &matched, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr);
    fw_free_rules(rules);
    setlite_free(root);
    return 0;
}
