// The field scrambler of the tunnel-client requests and replies: a position-keyed
// XOR with a fixed table, byte order reversed, carried as hex.
#include "ccc.h"
#include "internal.h"
#include "scramble_table.h"

#include <algorithm>
#include <cstring>

namespace {

// A 255 counts as 0 on the way in, and a 0 result is stored as 255, so a scrambled
// field never holds a NUL byte.
void xorWithTable(unsigned char *buffer, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char in = buffer[i] == 255 ? 0 : buffer[i];
        const unsigned char out = in ^ ccc_scramble_table[i % CCC_SCRAMBLE_TABLE_LEN];
        buffer[i] = out == 0 ? 255 : out;
    }
}

} // namespace

extern "C" {

void e(unsigned char *buffer, int32_t length) {
    if (!buffer || length <= 0) return;
    const size_t n = static_cast<size_t>(length);
    xorWithTable(buffer, n);
    std::reverse(buffer, buffer + n);
    b2x(buffer, length);
}

void d(unsigned char *buffer, int32_t length) {
    if (!buffer || length < 0) return;
    x2b(buffer, length);
    if (length < 2) return;
    const size_t n = static_cast<size_t>(length) / 2;
    std::reverse(buffer, buffer + n);
    xorWithTable(buffer, n);
}

} // extern "C"

void scramble_into(char *field, const char *text, size_t length) {
    memcpy(field, text, length);
    e(reinterpret_cast<unsigned char *>(field), static_cast<int32_t>(length));
    field[2 * length] = '\0';
}
