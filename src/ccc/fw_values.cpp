// Reading the values of a firewall policy: enumerations, port and number ranges
// and addresses, each checked before it is stored.
#include "fw_internal.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// ICMP, TCP and UDP carry their IP protocol numbers. FW_SVC_OTHER lies above 255, so it cannot
// match a real protocol number.
const fw_enum_value kServiceTypes[] = {{"ICMP", 1}, {"TCP", 6}, {"UDP", 17}, {"other", FW_SVC_OTHER}};
const fw_enum_value kActions[] = {
    {"Block", FW_ACTION_BLOCK}, {"Encrypt", FW_ACTION_ENCRYPT}, {"Accept", FW_ACTION_ACCEPT}};
const fw_enum_value kTracks[] = {{"None", FW_TRACK_NONE}, {"Log", FW_TRACK_LOG}, {"Alert", FW_TRACK_ALERT}};
const fw_enum_value kObjTypes[] = {{"group", FW_OBJ_GROUP},
                                   {"gateway", FW_OBJ_GATEWAY},
                                   {"host", FW_OBJ_HOST},
                                   {"network", FW_OBJ_NETWORK},
                                   {"machines_range", FW_OBJ_MACHINES_RANGE}};

// More digits could leave the 32-bit range; a tenth digit is a malformed value.
constexpr uint32_t kMaxDigits = 9;
// The longest dotted address, "255.255.255.255".
constexpr uint32_t kMaxAddressLength = 15;

// ASCII only and independent of the locale, so matching does not change with the host's settings.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads at most kMaxDigits decimal digits from text[from] on; returns where they end.
uint32_t readDigits(const char *text, uint32_t from, uint32_t length, int32_t *value) {
    // `at - from` counts the digits read. Nine digits, at most 999999999, always fit in int32_t.
    uint32_t at = from;
    int32_t number = 0;
    // "1234567890" stops after nine digits with at 9. get_int_range then finds '0' instead of '-'
    // and refuses the value.
    while (at < length && at - from < kMaxDigits && isDigit(text[at]))
        number = number * 10 + (text[at++] - '0');
    *value = number;
    return at;
}

} // namespace

extern "C" {

// The counts must match the array lengths. invalid is what parse_enum returns on no match, so it
// must differ from every listed value; for service types 0 sits below ICMP's 1.
const fw_enum fw_enum_service_type = {"service_type", kServiceTypes, 4, 0};
const fw_enum fw_enum_action = {"fw_action", kActions, 3, -1};
const fw_enum fw_enum_track = {"fw_track", kTracks, 3, -1};
const fw_enum fw_enum_obj_type = {"obj_type", kObjTypes, 5, -1};

setlite_child *fw_child(setlite_child *node, const char *attr) {
    // A null node gives null, so lookups can chain, as isNotIn does with fw_child(fw_child(...)).
    if (!node) return NULL;
    return setlite_first(node, attr, static_cast<uint32_t>(strlen(attr)));
}

int fw_value_is(const setlite_child *node, const char *text) {
    const size_t length = strlen(text);
    // Lengths are compared first, so "not in" does not match "not inside". A null node gives 0.
    return node && node->name_len == length && memcmp(node->name, text, length) == 0;
}

int fw_value_is_nocase(const setlite_child *node, const char *text) {
    const size_t length = strlen(text);
    if (!node || node->name_len != length) return 0;
    for (size_t i = 0; i < length; ++i)
        if (lowerAscii(node->name[i]) != lowerAscii(text[i])) return 0;
    return 1;
}

// Checks the names in table order, ignoring case, and returns the first match. A null node is
// logged with an empty value.
int32_t parse_enum(setlite_child *node, const fw_enum *e) {
    for (size_t i = 0; i < e->count; ++i)
        if (fw_value_is_nocase(node, e->values[i].name)) return e->values[i].value;
    FW_LOG("parse_enum", "%s: bad string for %s (%.*s)", "parse_enum", e->name,
           node ? static_cast<int>(node->name_len) : 0, node ? node->name : "");
    return e->invalid;
}

int get_int_range(setlite_child *node, const char *attr, int32_t min, int32_t max, int32_t *first,
                  int32_t *last) {
    const char *logname = "get_int_range";
    setlite_child *value = fw_child(node, attr);
    if (!value) {
        FW_LOG(logname, "%s: failed to find '%s' (attr_len = %zu)", logname, attr, strlen(attr));
        return -1;
    }
    const char *text = value->name;
    const uint32_t length = value->name_len;
    const int shown = static_cast<int>(length);
    // An empty value stores nothing, so callers preset their outputs; fwrules.cpp uses -1.
    if (length == 0) return 0;

    int32_t low = 0;
    uint32_t at = readDigits(text, 0, length, &low);
    // at 0 means there was no leading digit, as in "-5" or "x". "80x" is refused because 'x' is
    // not '-'.
    if (at == 0 || (at < length && text[at] != '-')) {
        FW_LOG(logname, "%s: bad digit %s (%.*s)", logname, attr, shown, text);
        return -1;
    }
    if (low < min || low > max) {
        FW_LOG(logname, "%s: first value out of range: %s (%.*s)", logname, attr, shown, text);
        return -1;
    }
    // "80" stores 80 in *first, leaves *last as it was and returns 1.
    if (at == length) {
        *first = low;
        return 1;
    }

    const uint32_t secondFrom = at + 1;
    // "80-" ends at the dash and is refused.
    if (secondFrom >= length) {
        FW_LOG(logname, "%s: empty second value: %s (%.*s)", logname, attr, shown, text);
        return -1;
    }
    int32_t high = 0;
    // What follows the second number's digits is ignored.
    if (readDigits(text, secondFrom, length, &high) == secondFrom) {
        FW_LOG(logname, "%s: bad digit (2) %s (%.*s)", logname, attr, shown, text);
        return -1;
    }
    if (high < min || high > max) {
        FW_LOG(logname, "%s: second value out of range: %s (%.*s)", logname, attr, shown, text);
        return -1;
    }
    // A reversed pair such as "90-80" is only logged; both numbers are still stored and 2 is
    // returned.
    if (low > high) FW_LOG(logname, "%s: first value is bigger: %s (%.*s)", logname, attr, shown, text);
    *first = low;
    *last = high;
    return 2;
}

int get_addr(setlite_child *node, const char *attr, uint32_t *address) {
    const char *logname = "get_addr";
    setlite_child *value = fw_child(node, attr);
    if (!value) {
        FW_LOG(logname, "%s: failed to find '%s' (attr_len = %zu)", logname, attr, strlen(attr));
        return -1;
    }
    // Only this exact text takes the shortcut. Any other spelling is parsed below.
    if (fw_value_is(value, "255.255.255.255")) {
        *address = 0xFFFFFFFFu;
        return 0;
    }
    const int shown = static_cast<int>(value->name_len);
    // The bound keeps the copy plus its terminator inside the 16-byte buffer.
    if (value->name_len == 0 || value->name_len > kMaxAddressLength) {
        FW_LOG(logname, "%s: bad ip address length (%.*s)", logname, shown, value->name);
        return -1;
    }
    // Zeroed first, so the copied bytes always end in a NUL.
    char text[kMaxAddressLength + 1] = {};
    memcpy(text, value->name, value->name_len);
    in_addr parsed{};
    // A NUL inside the value would hide what follows it from the conversion.
    if (strlen(text) != value->name_len || inet_pton(AF_INET, text, &parsed) != 1) {
        FW_LOG(logname, "%s: bad ip address (%.*s)", logname, shown, value->name);
        return -1;
    }
    *address = ntohl(parsed.s_addr);
    return 0;
}

} // extern "C"
