/*
 * Produces random lowercase hex strings by mapping the low four bits of each random byte to a
 * digit, drawing 64 bytes per round until length is reached; a length of 0 gives an empty string.
 */
#include "pdp-sim/SessionIds.h"

#include <openssl/rand.h>

namespace sentrel::pdpsim {

std::string randomHex(size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string id;
    unsigned char bytes[64];
    while (id.size() < length) {
        RAND_bytes(bytes, sizeof bytes);
        for (unsigned char b : bytes) {
            if (id.size() == length) break;
            id += digits[b & 15];
        }
    }
    return id;
}

} // namespace sentrel::pdpsim
