// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/child_wait.h"

#include <sys/wait.h>

#include <cerrno>

namespace platform {
namespace {

// The child the handler passes signals on to. Reaped only by WaitForChild,
// which ends the waiting right after: the id cannot go to another process
// while a signal may still be passed on to it.
volatile sig_atomic_t g_child = 0;

void PassOn(int signal_number, siginfo_t* info, void* /*context*/) {
    if (!SentByTheTerminal(info) && g_child > 0) {
        const int saved_errno = errno;
        kill(static_cast<pid_t>(g_child), signal_number);
        errno = saved_errno;
    }
}

}  // namespace

int WaitForChild(pid_t child) noexcept {
    g_child = child;
    struct sigaction action {};
    action.sa_sigaction = PassOn;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigset_t passed_on;
    sigemptyset(&passed_on);
    for (const int signal_number : kPassedOnSignals) {
        // One ignored (nohup, a background job of a shell without job
        // control) stays ignored, as it is for the child.
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 &&
            (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal_number, &action, nullptr);
        sigaddset(&passed_on, signal_number);
    }
    // A child that ends is waited for here, not taken by the kernel as it is
    // when SIGCHLD is ignored (which a caller's parent may have left so).
    struct sigaction child_default {};
    child_default.sa_handler = SIG_DFL;
    sigemptyset(&child_default.sa_mask);
    sigaction(SIGCHLD, &child_default, nullptr);
    sigprocmask(SIG_UNBLOCK, &passed_on, nullptr);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    g_child = 0;
    return ShellExitStatus(status);
}

}  // namespace platform
