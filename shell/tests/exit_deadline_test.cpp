// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/exit_deadline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using std::chrono::milliseconds;

// A teardown that never ends, like a join on a driver thread blocked in a
// write to a frozen sound server.
[[noreturn]] void HangForever() {
    for (;;) {
        pause();
    }
}

TEST(EndProcessWithinDeathTest, StuckTeardownEndsWithTheProgramsStatus) {
    EXPECT_EXIT(
        {
            shell::EndProcessWithin(milliseconds(50), 7);
            HangForever();
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(EndProcessWithinDeathTest, TeardownThatEndsInTimeKeepsItsOwnEnd) {
    EXPECT_EXIT(
        {
            shell::EndProcessWithin(milliseconds(60000), 7);
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace
