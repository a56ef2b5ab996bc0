// The associations of one tunnel end and how a rekey moves between them without
// a gap: the old inbound association is still taken until a packet arrives on
// the new one or kOldInboundLife passes. The client switches its outbound
// association at once; the gateway (which hands out the keys before the client
// has them) switches only when the client's first packet on the new keys arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "tunnel/esp/Association.h"

namespace sentrel::esp {

class AssociationSet {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kOldInboundLife{30};
    enum class OutboundSwitch { AtOnce, OnPeerUse };

    explicit AssociationSet(OutboundSwitch mode = OutboundSwitch::AtOnce) : mode_(mode) {}

    // A new pair of associations; the ones replaced are wiped.
    void install(std::unique_ptr<Association> outbound, std::unique_ptr<Association> inbound,
                 Clock::time_point now);
    void clear();
    bool empty() const { return !outbound_ && !pendingOutbound_; }

    Association *outbound() { return outbound_.get(); }
    // The inbound association for an SPI, or none; an old one whose time is over is let go.
    Association *inbound(uint32_t spi, Clock::time_point now);
    // After a packet passed its ICV on sa: one on the newest retires the old.
    void verified(Association *sa);
    // Lets go of an old inbound association whose time is over.
    void expire(Clock::time_point now);
    bool overlapping() const { return oldInbound_ != nullptr; }

private:
    void retireOld();

    OutboundSwitch mode_;
    std::unique_ptr<Association> outbound_, pendingOutbound_;
    std::unique_ptr<Association> inbound_, oldInbound_;
    Clock::time_point oldUntil_;
};

} // namespace sentrel::esp
