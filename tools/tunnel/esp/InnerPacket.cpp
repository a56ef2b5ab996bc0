/*
 * Reads IPv4 addresses in network order and checks that a decrypted payload starts with a whole
 * IPv4 packet from a plausible source.
 */
#include "tunnel/esp/InnerPacket.h"

namespace sentrel::esp {
namespace {

uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool plausibleSource(uint32_t a) {
    const uint32_t first = a >> 24;
    return first != 0 && first != 127 && a < 0xE0000000u;
}

} // namespace

uint32_t sourceOf(const uint8_t *ipv4) {
    return get32(ipv4 + 12);
}

uint32_t destinationOf(const uint8_t *ipv4) {
    return get32(ipv4 + 16);
}

InnerCheck checkInner(const uint8_t *p, size_t *len, uint32_t ownAddress, uint32_t requiredSource) {
    if (*len < 20 || (p[0] >> 4) != 4) return InnerCheck::Malformed;
    // Example: first byte 0x45 is version 4 with 5 words, a 20-byte header; a total of 84 in a
    // 96-byte payload cuts *len to 84.
    const size_t headerLen = size_t(p[0] & 15) * 4;
    const size_t total = size_t(p[2]) << 8 | p[3];
    if (headerLen < 20 || total < headerLen || total > *len) return InnerCheck::Malformed;
    const uint32_t source = sourceOf(p);
    if (!plausibleSource(source) || source == ownAddress) return InnerCheck::BadSource;
    if (requiredSource != 0 && source != requiredSource) return InnerCheck::BadSource;
    *len = total;
    return InnerCheck::Ok;
}

} // namespace sentrel::esp
