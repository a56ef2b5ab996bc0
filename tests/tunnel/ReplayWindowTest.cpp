// The anti-replay window: in order, out of order within the window, duplicates,
// too old, and jumps far ahead.
#include <gtest/gtest.h>

#include "tunnel/esp/ReplayWindow.h"

using sentrel::esp::ReplayWindow;

namespace {

TEST(ReplayWindow, TakesEachNumberOnceWithinAtLeast1024Packets) {
    ReplayWindow w;
    EXPECT_FALSE(w.fresh(0)) << "0 is never sent";
    const struct {
        uint32_t seq;
        bool fresh;
    } steps[] = {
        {1, true},           {1, false},
        {3, true},           {2, true},
        {3, false},          {5000, true},
        {4000, true},        {4000, false},
        {3977, true},        {2999, false},
        {5000 - 1024, true}, {0xFFFFFFFF, true},
        {0xFFFFFFFE, true},  {0xFFFFFFFF - 1100, true},
        {4001, false},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(w.fresh(s.seq), s.fresh) << s.seq;
        if (s.fresh) w.accept(s.seq);
        EXPECT_FALSE(w.fresh(s.seq)) << s.seq << " twice";
    }
    EXPECT_EQ(w.highest(), 0xFFFFFFFFu);
}

TEST(ReplayWindow, ASlideForgetsNothingStillInsideTheWindow) {
    ReplayWindow w;
    for (uint32_t seq = 1; seq <= 3000; seq += 2)
        w.accept(seq);
    // Every odd number in the last 1024 is still known; the even ones are open.
    for (uint32_t seq = 3000 - 1024; seq <= 3000; ++seq)
        EXPECT_EQ(w.fresh(seq), seq % 2 == 0) << seq;
    w.accept(3000 + 64 * 5 + 3);
    for (uint32_t seq = 3001; seq < 3000 + 64 * 5 + 3; ++seq)
        EXPECT_TRUE(w.fresh(seq)) << seq << ": cleared when the window slid";
}

} // namespace
