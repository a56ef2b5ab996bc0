// What an ESP-in-UDP end does with one datagram from the network (RFC 3948):
// a NAT-keepalive is noted, a non-ESP marker (IKE) is not spoken here, an ESP
// packet is looked up by SPI, opened and its inner packet checked. Every packet
// not delivered is counted by reason; nothing here allocates.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "tunnel/esp/AssociationSet.h"
#include "tunnel/esp/DatapathCounters.h"

namespace sentrel::esp {

constexpr uint8_t kKeepalive = 0xFF; // RFC 3948 2.3, a one-byte UDP payload

struct InboundPolicy {
    uint32_t ownAddress = 0;     // inner packets may not come from it (0: none)
    uint32_t requiredSource = 0; // inner packets must come from it (0: any plausible)
};

struct Delivery {
    uint8_t *inner = nullptr; // within the datagram's buffer
    size_t length = 0;
    Association *via = nullptr;
};

// True with *out filled when the inner packet is to be delivered.
bool receiveDatagram(AssociationSet &set, uint8_t *payload, size_t len, AssociationSet::Clock::time_point now,
                     const InboundPolicy &policy, DatapathCounters &counters, Delivery *out);

// The SPI of an ESP datagram (at least 8 bytes, not a keepalive or marker), for
// an end that keeps one set per peer.
uint32_t spiOf(const uint8_t *payload);

} // namespace sentrel::esp
