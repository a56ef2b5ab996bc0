// What a decrypted inner packet must be before it is handed on: a whole IPv4
// packet from an address that could be on the far side of the tunnel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sentrel::esp {

enum class InnerCheck {
    Ok,
    Malformed, // not IPv4, a short header, a total length past the payload
    BadSource, // a source no tunnel peer may use
};

// *len is the decrypted payload; on Ok it is cut to the IPv4 total length (what
// follows is traffic-flow padding). The source may not be unspecified, loopback,
// multicast, reserved or broadcast, nor ownAddress (host byte order, 0: none);
// with requiredSource (0: any) it must be exactly that.
InnerCheck checkInner(const uint8_t *packet, size_t *len, uint32_t ownAddress, uint32_t requiredSource = 0);

uint32_t sourceOf(const uint8_t *ipv4);
uint32_t destinationOf(const uint8_t *ipv4);

} // namespace sentrel::esp
