// Address objects of a firewall policy and the sorted range lists they fill.
#include "fw_internal.h"

#include <cstdlib>

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// Whether `range` ends before `address` - 1, so that a range starting at address
// neither overlaps nor touches it. 0.0.0.0 has no predecessor.
bool endsBefore(const fw_range *range, uint32_t address) {
    return address > 0 && range->last < address - 1;
}

// Whether `range` starts after `address` + 1. 255.255.255.255 has no successor.
bool startsAfter(const fw_range *range, uint32_t address) {
    return address < kAllOnes && range->first > address + 1;
}

int addOne(setlite_child *node, const char *attr, fw_range **list) {
    uint32_t address = 0;
    if (get_addr(node, attr, &address) != 0) return -1;
    return range_add_addr(list, address, address);
}

int addNetwork(setlite_child *node, fw_range **list) {
    uint32_t address = 0;
    uint32_t mask = 0;
    if (get_addr(node, ":ipaddr", &address) != 0 || get_addr(node, ":netmask", &mask) != 0) return -1;
    return range_add_addr(list, address & mask, address | ~mask);
}

int addMachinesRange(setlite_child *node, fw_range **list) {
    uint32_t first = 0;
    uint32_t last = 0;
    if (get_addr(node, ":ipaddr_first", &first) != 0 || get_addr(node, ":ipaddr_last", &last) != 0) return -1;
    return range_add_addr(list, first, last);
}

// A gateway counts with its main address and the address of every interface.
int addGateway(setlite_child *node, fw_range **list) {
    if (addOne(node, ":ipaddr", list) != 0) return -1;
    setlite_child *interfaces = fw_child(node, ":interfaces");
    if (!interfaces) {
        FW_LOG("range_add", "%s: failed to find interfaces on gateway (%.*s)", "range_add",
               static_cast<int>(node->name_len), node->name);
        return -1;
    }
    for (setlite_child *c = setlite_first(interfaces, NULL, 0); c; c = setlite_next(c, NULL, 0))
        if (addOne(c, ":ipaddr", list) != 0) return -1;
    return 0;
}

// A group holds what its members hold; a member that cannot be added has logged
// why and is passed over.
int addGroup(setlite_child *node, fw_range **list, int depth) {
    for (setlite_child *c = setlite_first(node, ":", 1); c; c = setlite_next(c, ":", 1))
        range_add(c, list, depth + 1);
    return 0;
}

} // namespace

extern "C" {

int range_add_addr(fw_range **list, uint32_t first, uint32_t last) {
    fw_range **link = list;
    while (*link && endsBefore(*link, first))
        link = &(*link)->next;
    fw_range *at = *link;
    if (!at || startsAfter(at, last)) {
        fw_range *fresh = static_cast<fw_range *>(calloc(1, sizeof(fw_range)));
        if (!fresh) {
            FW_LOG("range_add_addr", "%s: failed to allocate range", "range_add_addr");
            return -1;
        }
        fresh->first = first;
        fresh->last = last;
        fresh->next = at;
        *link = fresh;
        return 0;
    }
    if (first < at->first) at->first = first;
    if (last > at->last) at->last = last;
    // The enlarged range may now reach the ranges after it.
    while (at->next && !startsAfter(at->next, at->last)) {
        fw_range *swallowed = at->next;
        if (swallowed->last > at->last) at->last = swallowed->last;
        at->next = swallowed->next;
        free(swallowed);
    }
    return 0;
}

int range_add(setlite_child *node, fw_range **list, int depth) {
    const char *logname = "range_add";
    if (fw_value_is_nocase(node, "Any")) return range_add_addr(list, 0, kAllOnes);
    const int shown = static_cast<int>(node->name_len);
    if (depth >= FW_MAX_OBJECT_DEPTH) {
        FW_LOG(logname, "%s: object nested too deep (%.*s)", logname, shown, node->name);
        return -1;
    }
    setlite_child *type = fw_child(node, ":type");
    if (!type) {
        FW_LOG(logname, "%s: failed to find type (%.*s)", logname, shown, node->name);
        return -1;
    }
    switch (parse_enum(type, &fw_enum_obj_type)) {
    case FW_OBJ_GROUP:
        return addGroup(node, list, depth);
    case FW_OBJ_GATEWAY:
        return addGateway(node, list);
    case FW_OBJ_HOST:
        return addOne(node, ":ipaddr", list);
    case FW_OBJ_NETWORK:
        return addNetwork(node, list);
    case FW_OBJ_MACHINES_RANGE:
        return addMachinesRange(node, list);
    default:
        FW_LOG(logname, "%s: bad type for object (%.*s)", logname, shown, node->name);
        return -1;
    }
}

void fw_free_ranges(fw_range *list) {
    while (list) {
        fw_range *next = list->next;
        free(list);
        list = next;
    }
}

} // extern "C"
