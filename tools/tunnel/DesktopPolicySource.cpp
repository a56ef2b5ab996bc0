/*
 * Walks the session's firewall rules with the library's iterators and builds one PolicyRule per
 * rule into a DesktopPolicy. Direction, action and tracking codes map onto the policy enums.
 * Source and destination ranges are sorted into local and peer sides by direction, and each
 * service becomes a PolicyService. The helpers in the anonymous namespace each convert one library
 * list or value. desktopPolicyOf drives the rule iteration, passing the previous rule back each
 * time to get the next one.
 */
#include "DesktopPolicySource.h"

#include <algorithm>

using sentrel::tunnel::AddressSet;
using sentrel::tunnel::DesktopPolicy;
using sentrel::tunnel::PolicyAction;
using sentrel::tunnel::PolicyDirection;
using sentrel::tunnel::PolicyRule;
using sentrel::tunnel::PolicyService;
using sentrel::tunnel::PolicyTrack;

namespace tunnelcli {
namespace {

// ccc_fw_range_iter fills first and last and returns the next node, so the loop ends when it
// returns null; a null range gives an empty set that still carries the negated flag.
AddressSet addressesOf(ccc_session *s, fw_range *range, int32_t negated) {
    AddressSet set;
    set.negated = negated != 0;
    while (range) {
        uint32_t first = 0, last = 0;
        range = ccc_fw_range_iter(s, range, &first, &last);
        set.ranges.push_back({first, last});
    }
    return set;
}

// A port range as the library keeps it: last -1 for a single port; a first
// bigger than the last (which the library lets through) read as the range between.
void portRange(int32_t first, int32_t last, int *outFirst, int *outLast) {
    // Example: first 80, last -1 gives 80 to 80; first 90, last 80 gives 80 to 90.
    if (last < 0) last = first;
    *outFirst = std::min(first, last);
    *outLast = std::max(first, last);
}

// An "other" service of protocol 1, 6 or 17 has no ports: it stands for the whole protocol.
PolicyService serviceOf(uint8_t protocol, int32_t srcFirst, int32_t srcLast, int32_t first, int32_t last) {
    PolicyService service;
    // An unset port (first < 0) with a nonzero protocol makes the selector 255, which matches no
    // case and falls to the default, so the service is kept as a bare protocol number; protocol 0
    // returns the default-constructed service.
    switch (first < 0 && protocol != 0 ? 255 : protocol) {
    case 0:
        break;
    case 1:
        service.kind = PolicyService::Kind::Icmp;
        // The library's values are copied as they are, one value each for destination and source,
        // with no ordering through portRange.
        service.portFirst = service.portLast = first;
        service.srcFirst = service.srcLast = srcFirst;
        break;
    case 6:
    case 17:
        service.kind = protocol == 6 ? PolicyService::Kind::Tcp : PolicyService::Kind::Udp;
        portRange(first, last, &service.portFirst, &service.portLast);
        // Source ports are filled only for a positive srcFirst; otherwise they keep
        // PolicyService's defaults.
        if (srcFirst > 0) portRange(srcFirst, srcLast, &service.srcFirst, &service.srcLast);
        break;
    default: // another protocol, by number
        service.kind = PolicyService::Kind::Protocol;
        // For a protocol given by number, both port fields carry that number.
        service.portFirst = service.portLast = protocol;
    }
    return service;
}

} // namespace

DesktopPolicy desktopPolicyOf(ccc_session *s, uint16_t controlPort, bool *changed) {
    DesktopPolicy policy;
    // A null session gives an empty policy id.
    policy.id = s ? s->desktop_policy_id : "";
    policy.controlPort = controlPort;
    fw_rule *rule = nullptr;
    // The iterator overwrites this on each call, so *changed gets the value from the last call.
    int32_t changedFlag = 0;
    do {
        int32_t matched = 0, direction = 0, srcNegated = 0, dstNegated = 0, action = 0, track = 0;
        char *name = nullptr;
        fw_range *src = nullptr, *dst = nullptr;
        fw_service *services = nullptr;
        const int32_t servicesNegated = ccc_fw_services_negated(s, 0, rule);
        rule = ccc_fw_rule_iter(s, 0, rule, &changedFlag, &matched, &name, &direction, &src, &srcNegated,
                                &dst, &dstNegated, &services, nullptr, &action, &track);
        // An unmatched call adds nothing; a matched rule whose iterator result is null is still
        // added before the loop ends.
        if (!matched) break;
        PolicyRule r;
        r.name = name ? name : "";
        // Any direction but FW_DIRECTION_OUT is taken as In, and below any unknown action becomes
        // Block and any unknown track None.
        const bool out = direction == FW_DIRECTION_OUT;
        r.direction = out ? PolicyDirection::Out : PolicyDirection::In;
        r.action = action == FW_ACTION_ENCRYPT  ? PolicyAction::Encrypt
                   : action == FW_ACTION_ACCEPT ? PolicyAction::Accept
                                                : PolicyAction::Block;
        r.track = track == FW_TRACK_ALERT ? PolicyTrack::Alert
                  : track == FW_TRACK_LOG ? PolicyTrack::Log
                                          : PolicyTrack::None;
        // For an outgoing rule the source is the local side; for an incoming one the destination
        // is, so local always means this machine's end.
        r.local = out ? addressesOf(s, src, srcNegated) : addressesOf(s, dst, dstNegated);
        r.peer = out ? addressesOf(s, dst, dstNegated) : addressesOf(s, src, srcNegated);
        r.servicesNegated = servicesNegated != 0;
        while (services) {
            uint8_t protocol = 0;
            // Starting at -1 lets a field the iterator leaves untouched read as unset in
            // serviceOf.
            int32_t srcFirst = -1, srcLast = -1, first = -1, last = -1;
            services =
                ccc_fw_service_iter(s, services, nullptr, &protocol, &srcFirst, &srcLast, &first, &last);
            r.services.push_back(serviceOf(protocol, srcFirst, srcLast, first, last));
        }
        policy.rules.push_back(std::move(r));
    } while (rule);
    // changed may be null.
    if (changed) *changed = changedFlag != 0;
    return policy;
}

} // namespace tunnelcli
