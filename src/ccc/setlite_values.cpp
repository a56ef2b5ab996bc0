// Typed readers of reply values: one place for the checks, codes and messages that
// every protocol operation applies when it takes a value out of a reply.
#include "setlite_values.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

// Longest dotted address plus its terminator.
constexpr size_t kAddressCap = 16;

// Records the failure code on the session when there is one. With a null session the caller still
// gets -1, but no code is kept.
void fail(ccc_session *s, int32_t code) {
    if (s) s->error = code;
}

int copyText(ccc_session *s, const char *logname, const setlite_child *node, const char *attr, char *out,
             size_t cap) {
    // The value needs room for its bytes plus the terminator. With cap 16, a 15-byte value fits
    // and a 16-byte one fails, leaving out untouched.
    if (static_cast<size_t>(node->name_len) + 1 > cap) {
        // Since name_len is at least cap here, printing cap characters never reads past the value.
        g_loggingFunctionln(logname, __LINE__, "%s: value is too large %s (%.*s...)", logname, attr,
                            static_cast<int>(cap), node->name);
        fail(s, CCC_E_RESP_TOO_LARGE);
        return -1;
    }
    if (node->name_len > 0) memcpy(out, node->name, node->name_len);
    // After the check above, index name_len is always below cap, so the terminator lands inside
    // out.
    out[node->name_len] = '\0';
    return 0;
}

// Returns the nibble value for hex letters of either case, so 'C' gives 12, and returns -1 for
// anything else.
int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One byte from two hex characters, reading stops at the first that is not hex.
unsigned char hexPair(const char *pair) {
    const int high = hexDigit(static_cast<unsigned char>(pair[0]));
    if (high < 0) return 0;
    const int low = hexDigit(static_cast<unsigned char>(pair[1]));
    // A valid first digit followed by a non-hex one stands as the whole byte: 'f' then 'z' gives
    // 15.
    if (low < 0) return static_cast<unsigned char>(high);
    return static_cast<unsigned char>(high * 16 + low);
}

} // namespace

setlite_child *sv_child(ccc_session *s, const char *logname, setlite_child *parent, const char *attr) {
    // A null parent skips the lookup and falls into the missing-attribute path, so a chain of
    // lookups reports only its first gap.
    setlite_child *node = parent ? setlite_first(parent, attr, static_cast<uint32_t>(strlen(attr))) : nullptr;
    if (node) return node;
    g_loggingFunctionln(logname, __LINE__, "%s: failed to retrieve %s", logname, attr);
    fail(s, CCC_E_RESP_MISSING);
    return nullptr;
}

int sv_node_text(ccc_session *s, const char *logname, setlite_child *node, const char *attr, char *out,
                 size_t cap) {
    // Unlike the other readers, a null node returns -1 without logging or setting an error code,
    // so the lookup that produced the node must already have reported the gap.
    if (!node) return -1;
    return copyText(s, logname, node, attr, out, cap);
}

int sv_text(ccc_session *s, const char *logname, setlite_child *parent, const char *attr, char *out,
            size_t cap) {
    setlite_child *node = sv_child(s, logname, parent, attr);
    if (!node) return -1;
    return copyText(s, logname, node, attr, out, cap);
}

int sv_int(ccc_session *s, const char *logname, setlite_child *parent, const char *attr, int32_t *out) {
    setlite_child *node = sv_child(s, logname, parent, attr);
    if (!node) return -1;
    if (node->name_len > SV_INT_MAX_CHARS) {
        g_loggingFunctionln(logname, __LINE__, "%s: int value is malformed %s (%.*s...)", logname, attr,
                            SV_INT_MAX_CHARS, node->name);
        fail(s, CCC_E_RESP_INT);
        return -1;
    }
    // The zero-filled buffer is one byte longer than the accepted length, so the copied digits are
    // always terminated for strtol. For example, "-42x" gives -42.
    char digits[SV_INT_MAX_CHARS + 1] = {};
    if (node->name_len > 0) memcpy(digits, node->name, node->name_len);
    // Nine characters cannot leave the 32-bit range.
    *out = static_cast<int32_t>(strtol(digits, nullptr, 10));
    return 0;
}

int sv_uint(ccc_session *s, const char *logname, setlite_child *parent, const char *attr, uint32_t *out) {
    setlite_child *node = sv_child(s, logname, parent, attr);
    if (!node) return -1;
    // Only 2 to 10 characters starting with lower-case "0x" pass. "0x1A" is accepted; "0X1A" and
    // "26" are rejected with the uint code.
    if (node->name_len > SV_UINT_MAX_CHARS || node->name_len < 2 || memcmp(node->name, "0x", 2) != 0) {
        // A short value without its "0x" is shown whole, never beyond its end.
        const int shown =
            node->name_len < SV_UINT_MAX_CHARS ? static_cast<int>(node->name_len) : SV_UINT_MAX_CHARS;
        g_loggingFunctionln(logname, __LINE__, "%s: uint value is malformed %s (%.*s...)", logname, attr,
                            shown, node->name);
        fail(s, CCC_E_RESP_UINT);
        return -1;
    }
    char digits[SV_UINT_MAX_CHARS + 1] = {};
    memcpy(digits, node->name, node->name_len);
    // Base 0 makes strtoull read the "0x" prefix as hexadecimal, so "0x1A" gives 26.
    const unsigned long long value = strtoull(digits, nullptr, 0);
    if (value > 0xFFFFFFFFull) {
        g_loggingFunctionln(logname, __LINE__, "%s: uint value is malformed", logname);
        fail(s, CCC_E_RESP_UINT);
        return -1;
    }
    *out = static_cast<uint32_t>(value);
    return 0;
}

int sv_addr(ccc_session *s, const char *logname, setlite_child *parent, const char *attr, uint32_t *out) {
    char text[kAddressCap];
    // The 16-byte buffer limits the text to 15 characters. A longer value fails inside sv_text
    // with CCC_E_RESP_TOO_LARGE before any address parsing.
    if (sv_text(s, logname, parent, attr, text, sizeof text) < 0) return -1;
    if (strcmp(text, "255.255.255.255") == 0) {
        *out = 0xFFFFFFFFu;
        return 0;
    }
    in_addr address{};
    if (inet_pton(AF_INET, text, &address) != 1) {
        g_loggingFunctionln(logname, __LINE__, "%s: bad address value %s (%s)", logname, attr, text);
        fail(s, CCC_E_RESP_ADDRESS);
        return -1;
    }
    *out = ntohl(address.s_addr);
    return 0;
}

int sv_ostring(ccc_session *s, const char *logname, setlite_child *parent, const char *attr,
               unsigned char *out, size_t limit, int32_t code, int32_t *out_len) {
    setlite_child *node = sv_child(s, logname, parent, attr);
    if (!node) return -1;
    if (node->name_len > limit) {
        g_loggingFunctionln(logname, __LINE__, "%s: ovalue is too large %s (%.*s...)", logname, attr,
                            static_cast<int>(limit), node->name);
        fail(s, code);
        return -1;
    }
    // An odd length drops its last character: "0a1" gives one byte 0x0A, then a 0 at out[1], and
    // out_len is 1.
    const uint32_t bytes = node->name_len / 2;
    for (uint32_t i = 0; i < bytes; ++i)
        out[i] = hexPair(node->name + 2 * i);
    out[bytes] = 0;
    if (out_len) *out_len = static_cast<int32_t>(bytes);
    return 0;
}
