// A rekey between two associations: the client's outbound moves at once, the
// old inbound stays until a packet arrives on the new one or 30 s pass; the
// gateway's outbound moves when the client uses the new keys.
#include <gtest/gtest.h>

#include <vector>

#include "tunnel/esp/AssociationSet.h"

using namespace sentrel::esp;
using namespace std::chrono_literals;

namespace {

// Builds an association with a 20-byte key filled with the low byte of spi, so each SPI gets
// different key material.
std::unique_ptr<Association> sa(Direction d, uint32_t spi) {
    EspSuite suite;
    std::string why;
    suiteFromNames("AES-GCM-128", "", &suite, &why);
    const std::vector<uint8_t> key(20, uint8_t(spi));
    return Association::create(d, suite, spi, key.data(), key.size(), nullptr, 0, &why);
}

// A default time point; every call is given an explicit offset from it, so the tests never read a
// clock.
const AssociationSet::Clock::time_point t0{};

TEST(AssociationSet, TheOldInboundAssociationLastsUntilTheNewOneIsUsed) {
    AssociationSet set;
    set.install(sa(Direction::Outbound, 10), sa(Direction::Inbound, 20), t0);
    EXPECT_EQ(set.outbound()->spi(), 10u);
    set.install(sa(Direction::Outbound, 11), sa(Direction::Inbound, 21), t0 + 100s);
    EXPECT_EQ(set.outbound()->spi(), 11u) << "outbound moves at once";
    ASSERT_NE(set.inbound(20, t0 + 101s), nullptr);
    Association *fresh = set.inbound(21, t0 + 101s);
    ASSERT_NE(fresh, nullptr);
    set.verified(set.inbound(20, t0 + 101s));
    EXPECT_NE(set.inbound(20, t0 + 102s), nullptr) << "a packet on the old one changes nothing";
    // Only a verified packet on the new inbound association retires the old one; after that, a
    // lookup by the old SPI returns null, just as one for the unknown SPI 99 does.
    set.verified(fresh);
    EXPECT_EQ(set.inbound(20, t0 + 102s), nullptr) << "a packet on the new one retires the old";
    EXPECT_EQ(set.inbound(99, t0 + 102s), nullptr);
}

TEST(AssociationSet, TheOldInboundAssociationEndsAfter30Seconds) {
    AssociationSet set;
    set.install(sa(Direction::Outbound, 10), sa(Direction::Inbound, 20), t0);
    set.install(sa(Direction::Outbound, 11), sa(Direction::Inbound, 21), t0 + 100s);
    // With the rekey installed at 100 s, the old inbound association is found at 129 s and gone at
    // 130 s, so the window is 30 s with its end excluded; by then overlapping() reports false.
    EXPECT_NE(set.inbound(20, t0 + 129s), nullptr);
    EXPECT_EQ(set.inbound(20, t0 + 130s), nullptr);
    EXPECT_FALSE(set.overlapping());
}

TEST(AssociationSet, TheGatewaysOutboundMovesWhenTheClientUsesTheNewKeys) {
    // OnPeerUse holds the outbound SPI back until the peer uses the new inbound keys, except on
    // the first install, when there is nothing older to keep.
    AssociationSet set(AssociationSet::OutboundSwitch::OnPeerUse);
    set.install(sa(Direction::Outbound, 10), sa(Direction::Inbound, 20), t0);
    EXPECT_EQ(set.outbound()->spi(), 10u) << "the first keys are used at once";
    set.install(sa(Direction::Outbound, 11), sa(Direction::Inbound, 21), t0 + 100s);
    EXPECT_EQ(set.outbound()->spi(), 10u) << "the client may not have the new keys yet";
    set.verified(set.inbound(20, t0 + 101s));
    EXPECT_EQ(set.outbound()->spi(), 10u);
    set.verified(set.inbound(21, t0 + 101s));
    EXPECT_EQ(set.outbound()->spi(), 11u);

    set.install(sa(Direction::Outbound, 12), sa(Direction::Inbound, 22), t0 + 200s);
    // No packet arrived on 22, yet expiring at 230 s, 30 s after the install, moves the outbound
    // side to 12 as the old inbound window ends.
    set.expire(t0 + 230s);
    EXPECT_EQ(set.outbound()->spi(), 12u) << "nor past the old inbound association's time";
}

} // namespace
