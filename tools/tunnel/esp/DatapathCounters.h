// Packets and bytes each way through an ESP-in-UDP end, and every packet it
// dropped by reason: what the helper and the gateway report.
#pragma once

#include <cstdint>
#include <string>

#include "tunnel/esp/Association.h"
#include "tunnel/esp/InnerPacket.h"

namespace sentrel::esp {

enum class Drop : unsigned {
    Runt,        // too short to be ESP
    NotEsp,      // a non-ESP marker (IKE), which this end does not speak
    Stranger,    // from an address that is not the peer
    UnknownSpi,  // no inbound association with that SPI
    Replay,      // seen before or older than the window
    BadIcv,      // integrity check failed
    BadLength,   // not a whole number of cipher blocks
    BadPadding,  // padding that is not RFC 4303's
    NotIpv4,     // next header other than IPv4
    Malformed,   // inner packet not a whole IPv4 packet
    BadSource,   // inner source that cannot be on the far side
    Oversize,    // larger than the receive buffer
    Unroutable,  // (gateway) an inner destination with no client
    NoKeys,      // outbound packet with no usable association
    SendFailed,  // the UDP socket refused it
    WriteFailed, // the TUN device refused it
    Count,
};

const char *dropName(Drop reason);
Drop dropOf(Verdict verdict);
Drop dropOf(InnerCheck check);

struct DatapathCounters {
    uint64_t packetsOut = 0, bytesOut = 0; // inner packets sealed and sent
    uint64_t packetsIn = 0, bytesIn = 0;   // inner packets opened and delivered
    uint64_t keepalivesOut = 0, keepalivesIn = 0, dummiesIn = 0;
    uint64_t drops[unsigned(Drop::Count)] = {};

    void drop(Drop reason) { ++drops[unsigned(reason)]; }
    uint64_t dropped(Drop reason) const { return drops[unsigned(reason)]; }
    uint64_t droppedTotal() const;
    // "sent 10 packets (840 bytes), received 10 packets (840 bytes), keepalives 1 sent,
    // dropped 2 (1 bad ICV, 1 replay)"
    std::string describe() const;
};

} // namespace sentrel::esp
