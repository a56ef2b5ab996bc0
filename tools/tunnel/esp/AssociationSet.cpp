/*
 * Holds the associations of one tunnel end across a rekey: install brings in a pair, inbound finds
 * one by SPI, and verified or expire retire the replaced inbound one, promoting any pending
 * outbound one at the same moment.
 */
#include "tunnel/esp/AssociationSet.h"

namespace sentrel::esp {

void AssociationSet::install(std::unique_ptr<Association> outbound, std::unique_ptr<Association> inbound,
                             Clock::time_point now) {
    // With no outbound association yet there is nothing to keep sending on, so even OnPeerUse
    // takes the new one at once.
    if (mode_ == OutboundSwitch::AtOnce || !outbound_) {
        outbound_ = std::move(outbound);
        pendingOutbound_.reset();
    } else {
        pendingOutbound_ = std::move(outbound);
    }
    // A reinstall with the same SPI just replaces the inbound association; a different SPI keeps
    // the old one for kOldInboundLife, wiping any older old one.
    if (inbound_ && inbound && inbound_->spi() != inbound->spi()) {
        oldInbound_ = std::move(inbound_);
        oldUntil_ = now + kOldInboundLife;
    }
    inbound_ = std::move(inbound);
}

void AssociationSet::clear() {
    outbound_.reset();
    pendingOutbound_.reset();
    inbound_.reset();
    oldInbound_.reset();
}

Association *AssociationSet::inbound(uint32_t spi, Clock::time_point now) {
    if (inbound_ && inbound_->spi() == spi) return inbound_.get();
    expire(now);
    if (oldInbound_ && oldInbound_->spi() == spi) return oldInbound_.get();
    return nullptr;
}

void AssociationSet::verified(Association *sa) {
    if (sa == inbound_.get() && (oldInbound_ || pendingOutbound_)) retireOld();
}

void AssociationSet::expire(Clock::time_point now) {
    if (oldInbound_ && now >= oldUntil_) retireOld();
}

void AssociationSet::retireOld() {
    oldInbound_.reset();
    if (pendingOutbound_) outbound_ = std::move(pendingOutbound_);
}

} // namespace sentrel::esp
