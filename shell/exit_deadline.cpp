// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/exit_deadline.h"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "actions/command.h"

namespace shell {

void EndProcessWithin(std::chrono::milliseconds budget, int exit_status) noexcept {
    try {
        // A thread of its own, so that whatever the main thread is stuck in
        // cannot hold it up. _exit, not exit: exit would run the very
        // teardown that is stuck. A command the run started is still waited
        // for: the process then ends with its status instead.
        std::thread([budget, exit_status] {
            std::this_thread::sleep_for(budget);
            actions::EndWithCommand();
            ::_exit(exit_status);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: without a bound the teardown may not end at
        // all, so end now.
        ::_exit(exit_status);
    }
}

}  // namespace shell
