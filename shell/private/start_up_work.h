// SPDX-License-Identifier: GPL-3.0-or-later
// The work of the start-up handler, apart from the window it reports to:
// the settings, the picture step, the start of the command, the tune step
// and the run's time limit. None of it needs a display, so a run can do it
// before Qt starts and hand the window only what it did.
#pragma once

#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// What the work did, as far as it got.
struct StartUpOutcome {
    std::string main_dir;
    // The status lines the steps wrote, when they did.
    std::optional<std::string> picture_status;
    std::optional<std::string> tune_status;
    std::int32_t seconds_limit = 0;
    // What ended the work where it was raised, the steps after it not run;
    // the window shows it in its error box. Null when the work ran to its end.
    std::exception_ptr error;
};

// Seeds the random generator, reads the settings in their order and runs
// the steps they ask for, stopping at the first failure. The command to
// start (emptied once it is dealt with) starts once the picture step is over
// and the tune picked, whatever the outcome: a picture that did not change
// must not keep Windows from booting. Says on stderr when it cannot start.
StartUpOutcome DoStartUpWork(std::vector<std::string>& command_to_start);

// The same work, for a run that does it before its window is made: here up
// to the command's start, then the tune step and the last setting on a
// thread of its own (when there is a tune to play), so that the tune's wait
// for the synthesizer overlaps Qt's start. The outcome is ready once that
// thread is done.
std::future<StartUpOutcome> StartStartUpWork(std::vector<std::string>& command_to_start);

}  // namespace shell
