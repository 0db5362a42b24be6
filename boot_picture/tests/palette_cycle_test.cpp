// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "boot_picture/palette_cycle.h"

namespace {

using boot_picture::CycledPalette;
using boot_picture::Palette;
using boot_picture::PaletteCycleSteps;

// Entry i holds the colour (i, 0, 0): the red level tells where a colour came from.
Palette Numbered() {
    Palette palette;
    // The red level is eight bits wide, so it names an index exactly up to 255, the highest entry
    // the test looks at.
    for (std::size_t i = 0; i < palette.size(); ++i) {
        palette[i] = {static_cast<std::uint8_t>(i), 0, 0};
    }
    return palette;
}

TEST(PaletteCycleTest, EntriesFromTheFirstAnimatedOneRotateOneStepAtATime) {
    struct Case {
        std::uint32_t first_animated_index;
        std::uint64_t step;
        int steps_per_cycle;
        // Where the colours of entries 0, 235, 236, 237, 254 and 255 come from.
        std::vector<int> sources;
    };
    // With 236 as the first animated entry, 256 - 236 = 20 colours rotate. At step 1 entry 236
    // shows colour 237, and entry 255 wraps round to 236. Step 20 * 1000 + 2 leaves 2 after whole
    // cycles, so entry 236 shows 238. A start of 255 rotates one entry onto itself, while 0 and
    // values from 256 up leave the palette as it was, with a cycle of one step.
    const std::vector<Case> cases = {
        {236, 0, 20, {0, 235, 236, 237, 254, 255}},
        {236, 1, 20, {0, 235, 237, 238, 255, 236}},
        {236, 19, 20, {0, 235, 255, 236, 253, 254}},
        {236, 20, 20, {0, 235, 236, 237, 254, 255}},
        {236, 20 * 1000 + 2, 20, {0, 235, 238, 239, 236, 237}},
        {1, 1, 255, {0, 236, 237, 238, 255, 1}},
        {255, 7, 1, {0, 235, 236, 237, 254, 255}},
        {0, 7, 1, {0, 235, 236, 237, 254, 255}},
        {256, 7, 1, {0, 235, 236, 237, 254, 255}},
        {0xFFFFFFFFu, 7, 1, {0, 235, 236, 237, 254, 255}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PaletteCycleSteps(c.first_animated_index), c.steps_per_cycle)
            << c.first_animated_index;
        const Palette cycled = CycledPalette(Numbered(), c.first_animated_index, c.step);
        std::vector<int> sources;
        for (const int entry : {0, 235, 236, 237, 254, 255}) {
            // The red level widens to int here, so a failure prints the source indices as numbers.
            sources.push_back(cycled[static_cast<std::size_t>(entry)].r);
        }
        EXPECT_EQ(sources, c.sources) << c.first_animated_index << " at step " << c.step;
    }
}

}  // namespace
