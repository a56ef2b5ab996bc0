// In-place hexadecimal conversion of the protocol's octet strings.
#include "ccc.h"

#include <cstring>

namespace {

int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

extern "C" {

// The n bytes are first moved to the upper half, so the digits written from the
// start never overwrite a byte that is still to be converted.
void b2x(unsigned char *buffer, int32_t length) {
    static const char digits[] = "0123456789abcdef";
    if (!buffer || length <= 0) return;
    const size_t n = static_cast<size_t>(length);
    memmove(buffer + n, buffer, n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char byte = buffer[n + i];
        buffer[2 * i] = static_cast<unsigned char>(digits[byte >> 4]);
        buffer[2 * i + 1] = static_cast<unsigned char>(digits[byte & 15]);
    }
}

// Each pair is read as a base-16 number up to its first non-hex character, so "1g"
// gives 1 and "g1" gives 0; an odd final character is ignored.
void x2b(unsigned char *buffer, int32_t length) {
    if (!buffer || length < 0) return;
    const size_t pairs = static_cast<size_t>(length) / 2;
    for (size_t i = 0; i < pairs; ++i) {
        const int high = hexDigit(buffer[2 * i]);
        const int low = high < 0 ? -1 : hexDigit(buffer[2 * i + 1]);
        unsigned char value = 0;
        if (high >= 0) value = static_cast<unsigned char>(low < 0 ? high : high * 16 + low);
        buffer[i] = value;
    }
    buffer[pairs] = 0;
}

} // extern "C"
