/*
 * Answers IPv4 packets in place. answerInPlace checks the header and matches the destination
 * against the address ranges. It turns an ICMP echo request into its reply or swaps a UDP
 * datagram's ports, then swaps source and destination and recomputes the checksums. sum16 and fold
 * compute the Internet one's-complement checksum used by both layers, and rangesFromFile turns a
 * range policy's textual bounds into host-order numbers for inRanges.
 */
#include "pdp-sim/EchoResponder.h"

#include <arpa/inet.h>

#include <algorithm>

#include "pdp-sim/GatewayPolicies.h"

namespace sentrel::pdpsim {
namespace {

constexpr uint8_t kIcmp = 1, kUdp = 17;
constexpr uint8_t kEchoRequest = 8, kEchoReply = 0;

// Adds big-endian 16-bit words, an odd last byte padded with a zero low byte; carries stay in 32
// bits until fold, so sums can be chained through the sum argument.
uint32_t sum16(const uint8_t *p, size_t len, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (len % 2) sum += uint32_t(p[len - 1]) << 8;
    return sum;
}

// Folds carries back into the low 16 bits and complements; e.g. 0x1FFFE folds to 0xFFFF, which
// complements to 0x0000.
uint16_t fold(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool inRanges(uint32_t a, const AddressRanges &ranges) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [a](const auto &r) { return a >= r.first && a <= r.second; });
}

uint32_t parse(const std::string &text) {
    in_addr a{};
    // Text that does not parse becomes 0.0.0.0.
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

} // namespace

AddressRanges rangesFromFile(const std::string &path) {
    AddressRanges out;
    RangePolicy policy;
    std::string error;
    // Without a path or a readable policy there are no ranges, so answerInPlace answers no packet.
    if (path.empty() || !readRangePolicy(path, &policy, &error)) return out;
    for (const auto &[from, to] : policy.ranges)
        out.emplace_back(parse(from), parse(to));
    return out;
}

bool answerInPlace(uint8_t *p, size_t len, const AddressRanges &ranges) {
    if (len < 20 || (p[0] >> 4) != 4) return false;
    // The header length is in 32-bit words: a first byte of 0x45 gives 20 bytes.
    const size_t header = size_t(p[0] & 15) * 4;
    const size_t total = size_t(p[2]) << 8 | p[3];
    // The mask 0x3F covers the more-fragments flag and the offset while leaving out don't-fragment
    // (0x40).
    const bool fragment = (p[6] & 0x3F) != 0 || p[7] != 0;
    // The length field must match len exactly and leave room for an 8-byte ICMP or UDP header.
    if (header < 20 || total != len || total < header + 8 || fragment) return false;
    if (!inRanges(get32(p + 16), ranges)) return false;
    uint8_t *body = p + header;
    const size_t bodyLen = total - header;
    if (p[9] == kIcmp) {
        if (body[0] != kEchoRequest) return false;
        body[0] = kEchoReply;
        // The checksum field is zeroed before summing, so the new sum covers the changed type
        // byte.
        put16(body + 2, 0);
        put16(body + 2, fold(sum16(body, bodyLen)));
    } else if (p[9] == kUdp) {
        // Swaps the source and destination ports; the payload is sent back unchanged.
        std::swap_ranges(body, body + 2, body + 2);
    } else {
        return false;
    }
    std::swap_ranges(p + 12, p + 16, p + 16);
    p[8] = 64; // a fresh TTL
    put16(p + 10, 0);
    put16(p + 10, fold(sum16(p, header)));
    if (p[9] == kUdp) {
        // The pseudo-header's sum over the swapped addresses is the same; the
        // checksum over the swapped ports too. Recomputed all the same, so that
        // a datagram sent without one (0) gets none either.
        if (body[6] != 0 || body[7] != 0) {
            put16(body + 6, 0);
            // Pseudo-header: both addresses (8 bytes from offset 12), the protocol and the UDP
            // length.
            uint32_t sum = sum16(p + 12, 8) + kUdp + uint32_t(bodyLen);
            uint16_t c = fold(sum16(body, bodyLen, sum));
            // A computed 0 is sent as 0xFFFF, because 0 in the UDP checksum field means none.
            put16(body + 6, c == 0 ? 0xFFFF : c);
        }
    }
    return true;
}

} // namespace sentrel::pdpsim
