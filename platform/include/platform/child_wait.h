// SPDX-License-Identifier: GPL-3.0-or-later
// Waiting for a child as a launcher such as timeout --foreground waits for
// its command: shared by the program and its small waiter, tessary-wait,
// which needs nothing but the C library.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace platform {

// The signals that, sent to the waiting process, are passed on to the child.
inline constexpr int kPassedOnSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Whether the terminal sent the signal: Ctrl-C, or a hang-up, goes to the
// whole foreground process group, which the child is in too, so it has its
// own copy already.
inline bool SentByTheTerminal(const siginfo_t* info) {
    return info != nullptr && info->si_code == SI_KERNEL;
}

// The exit status a shell gives for a child that ended with `wait_status`:
// its own, or 128 + N when signal N ended it.
inline int ShellExitStatus(int wait_status) {
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

// Waits for `child`, passing on kPassedOnSignals that come meanwhile, and
// gives its ShellExitStatus; -1 with errno when it is not a child of this
// process. Installs its own handlers for those signals and unblocks them
// (they may have been blocked so that none was lost on the way here).
// Async-signal-safe, so that it may run where a signal handler runs.
int WaitForChild(pid_t child) noexcept;

}  // namespace platform
