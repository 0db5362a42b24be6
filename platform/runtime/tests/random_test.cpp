// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using platform::Random;
using platform::Randomize;

TEST(RandomTest, DrawsStayInRangeAndReachEveryValue) {
    Randomize();
    std::array<int, 7> seen{};
    for (int i = 0; i < 2000; ++i) {
        const std::int32_t k = Random(7);
        ASSERT_GE(k, 0);
        ASSERT_LT(k, 7);
        ++seen[static_cast<std::size_t>(k)];
    }
    for (int count : seen) {
        EXPECT_GT(count, 0);
    }
}

TEST(RandomTest, RangesWithOneOrNoValueGiveZero) {
    Randomize();
    for (std::int32_t range : {1, 0, -1, std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_EQ(Random(range), 0) << "range " << range;
    }
}

TEST(RandomTest, LargestRangeStaysInRange) {
    Randomize();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    for (int i = 0; i < 1000; ++i) {
        const std::int32_t k = Random(kMax);
        ASSERT_GE(k, 0);
        ASSERT_LT(k, kMax);
    }
}

// 0x60000000 is three eighths of 2^32: reducing a 32-bit draw modulo it would
// put the lower two thirds of the range under 3/4 of the draws instead of 2/3.
TEST(RandomTest, NoModuloBiasOnAwkwardRange) {
    Randomize();
    constexpr std::int32_t kRange = 0x60000000;
    constexpr int kDraws = 20000;
    int low = 0;
    for (int i = 0; i < kDraws; ++i) {
        if (Random(kRange) < 0x40000000) {
            ++low;
        }
    }
    const double share = static_cast<double>(low) / kDraws;
    EXPECT_NEAR(share, 2.0 / 3.0, 0.03);
}

TEST(RandomTest, ReseedingGivesAnotherSequence) {
    auto draw_sequence = [] {
        Randomize();
        std::vector<std::int32_t> values;
        for (int i = 0; i < 8; ++i) {
            values.push_back(Random(std::numeric_limits<std::int32_t>::max()));
        }
        return values;
    };
    const std::vector<std::int32_t> first = draw_sequence();
    const std::vector<std::int32_t> second = draw_sequence();
    EXPECT_NE(first, second);
}

}  // namespace
