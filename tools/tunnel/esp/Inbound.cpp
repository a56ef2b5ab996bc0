/*
 * Takes one UDP payload from classification through SPI lookup, opening and inner checks, telling
 * the association set which packets prove the peer uses the new keys.
 */
#include "tunnel/esp/Inbound.h"

namespace sentrel::esp {

uint32_t spiOf(const uint8_t *p) {
    // Big-endian: bytes 12 34 56 78 give SPI 0x12345678.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool receiveDatagram(AssociationSet &set, uint8_t *payload, size_t len, AssociationSet::Clock::time_point now,
                     const InboundPolicy &policy, DatapathCounters &counters, Delivery *out) {
    if (len == 1 && payload[0] == kKeepalive) {
        ++counters.keepalivesIn;
        return false;
    }
    // Eight bytes hold the SPI and sequence number; anything shorter cannot be looked up.
    if (len < 8) {
        counters.drop(Drop::Runt);
        return false;
    }
    const uint32_t spi = spiOf(payload);
    // RFC 3948 2.2: SPI 0 is the non-ESP marker in front of IKE.
    if (spi == 0) {
        counters.drop(Drop::NotEsp);
        return false;
    }
    Association *sa = set.inbound(spi, now);
    if (!sa) {
        counters.drop(Drop::UnknownSpi);
        return false;
    }
    uint8_t *inner = nullptr;
    size_t innerLen = 0;
    const Verdict verdict = sa->open(payload, len, &inner, &innerLen);
    if (verdict == Verdict::Dummy) {
        // A dummy packet is not delivered but still counts as use of its association for the
        // rekey.
        ++counters.dummiesIn;
        set.verified(sa);
        return false;
    }
    if (verdict != Verdict::Ok) {
        counters.drop(dropOf(verdict));
        // A genuine packet with a bad trailer still shows the peer holds the keys.
        if (verdict == Verdict::BadPadding || verdict == Verdict::NotIpv4) set.verified(sa);
        return false;
    }
    // Marked before the inner check, so a packet with a bad inner source still retires the old
    // keys.
    set.verified(sa);
    const InnerCheck check = checkInner(inner, &innerLen, policy.ownAddress, policy.requiredSource);
    if (check != InnerCheck::Ok) {
        counters.drop(dropOf(check));
        return false;
    }
    ++counters.packetsIn;
    // Bytes are counted after checkInner has cut off traffic-flow padding.
    counters.bytesIn += innerLen;
    *out = Delivery{inner, innerLen, sa};
    return true;
}

} // namespace sentrel::esp
