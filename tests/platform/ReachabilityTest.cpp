/*
 * Tests the parts of Reachability that need no network. These are the text form of a flags value,
 * the mapping from a RouteInfo to flags, and create refusing an empty host. The RTN_* route types
 * come from linux/rtnetlink.h.
 */
#include "platform/Reachability.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

using namespace sentrel::platform;

// After a fixed prefix, seven positions in the order R c t i C l d each show a letter when their
// flag is set and '-' otherwise. 0xffffffff shows that extra bits add no characters.
TEST(ReachabilityTest, FlagsTextHasOneLetterPerFlagInItsPlace) {
    const struct {
        ReachabilityFlags flags;
        const char *text;
    } cases[] = {
        {0, "Reachability Flags: -------"},
        {kReachabilityFlagsReachable, "Reachability Flags: R------"},
        {kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress | kReachabilityFlagsIsDirect,
         "Reachability Flags: R----ld"},
        {kReachabilityFlagsConnectionRequired | kReachabilityFlagsTransientConnection,
         "Reachability Flags: -ct----"},
        {kReachabilityFlagsInterventionRequired | kReachabilityFlagsConnectionOnTraffic,
         "Reachability Flags: ---iC--"},
        {0xffffffff, "Reachability Flags: RctiCld"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reachabilityFlagsText(c.flags).toStdString(), c.text);
}

// RouteInfo is built positionally here. A unicast route with a gateway is only reachable, and
// without a gateway it is also direct. RTN_LOCAL adds the local-address flag, and the fourth field
// adds transient. Setting the third field gives 0 even with a gateway, and blackhole and
// unreachable types also give 0.
TEST(ReachabilityTest, RouteMapsToFlags) {
    // A four-byte gateway address; its value matters only in being non-empty.
    const QByteArray gw("\x0a\x01\x00\x02", 4);
    const struct {
        const char *name;
        RouteInfo route;
        ReachabilityFlags flags;
    } cases[] = {
        {"no route", RouteInfo{}, 0},
        {"via a gateway", {true, RTN_UNICAST, false, false, 2, gw, {}}, kReachabilityFlagsReachable},
        {"on a connected network",
         {true, RTN_UNICAST, false, false, 2, {}, {}},
         kReachabilityFlagsReachable | kReachabilityFlagsIsDirect},
        {"an own address",
         {true, RTN_LOCAL, false, false, 1, {}, {}},
         kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress | kReachabilityFlagsIsDirect},
        {"through a tunnel",
         {true, RTN_UNICAST, false, true, 3, {}, {}},
         kReachabilityFlagsReachable | kReachabilityFlagsIsDirect | kReachabilityFlagsTransientConnection},
        {"link without carrier", {true, RTN_UNICAST, true, false, 2, gw, {}}, 0},
        {"blackhole", {true, RTN_BLACKHOLE, false, false, 0, {}, {}}, 0},
        {"unreachable", {true, RTN_UNREACHABLE, false, false, 0, {}, {}}, 0},
    };
    // Compares text forms, so a failure prints letters rather than a number.
    for (const auto &c : cases)
        EXPECT_EQ(reachabilityFlagsText(flagsForRoute(c.route)), reachabilityFlagsText(c.flags)) << c.name;
}

TEST(ReachabilityTest, NoMonitorWithoutAHost) {
    EXPECT_EQ(Reachability::create(QString()), nullptr);
}
