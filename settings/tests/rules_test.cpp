// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// Checks which tick ends a run: a limit from 1 to kTickCap is its own ending tick, and a limit
// outside that range gives the cap.
struct EndingCase {
    std::int32_t seconds_limit;
    std::int32_t ending_tick;
};

TEST(EndingTickTest, TheLimitWhenTheTicksMeetItElseTheCap) {
    constexpr std::int32_t kCap = settings::kTickCap;
    // The rows sit on both sides of each edge, 0 and 1, then kCap and kCap + 1.
    const EndingCase cases[] = {
        {1, 1},
        {2, 2},
        {kCap - 1, kCap - 1},
        {kCap, kCap},
        {kCap + 1, kCap},  // counting never meets it: the cap ends the run first
        {std::numeric_limits<std::int32_t>::max(), kCap},
        {0, kCap},  // counting starts at 1
        {-1, kCap},
        {std::numeric_limits<std::int32_t>::min(), kCap},
    };
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.seconds_limit);
        EXPECT_EQ(settings::EndingTick(c.seconds_limit), c.ending_tick);
    }
}

}  // namespace
