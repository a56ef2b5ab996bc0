// The RFC 1751 word encoding: 64 bits plus a 2-bit checksum as six dictionary
// words. Server fingerprints are shown to the user in this form.
#include "ccc.h"

#include <cstring>

namespace {

const char *const Wp[2048] = {
#include "words_table.inc"
};

// Reads `length` bits (at most 11) starting at bit `start` of a big-endian bit
// string; bits are numbered from the most significant bit of the first byte.
unsigned extract(const unsigned char *bits, unsigned start, unsigned length) {
    unsigned value = 0;
    for (unsigned i = start; i < start + length; ++i)
        value = (value << 1) | ((bits[i / 8] >> (7 - i % 8)) & 1U);
    return value;
}

} // namespace

int btoe(char *output, const unsigned char *block) {
    // Nine bytes so that the checksum fits in bits 64 and 65.
    unsigned char bits[9];
    std::memcpy(bits, block, 8);
    bits[8] = 0;

    unsigned checksum = 0;
    for (unsigned i = 0; i < 64; i += 2)
        checksum += extract(bits, i, 2);
    bits[8] = static_cast<unsigned char>((checksum & 3U) << 6);

    output[0] = '\0';
    for (unsigned word = 0; word < 6; ++word) {
        if (word > 0) std::strcat(output, " ");
        std::strcat(output, Wp[extract(bits, word * 11, 11)]);
    }
    return 0;
}
