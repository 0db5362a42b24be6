// SPDX-License-Identifier: GPL-3.0-or-later
// tessary-wait PID: what tessary becomes once its run is over and the
// command it started still runs. It waits for that command, its own child,
// passing on the signals that come meanwhile, and ends with its exit status.
// It is small on purpose: the C library alone, so that a waiting tessary
// costs next to nothing.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/child_wait.h"

namespace {

void Say(const char* text) {
    const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    errno = 0;
    const long pid = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc != 2 || end == argv[1] || *end != '\0' || errno != 0 || pid <= 0 || pid > INT_MAX) {
        Say("usage: tessary-wait PID (run by tessary, for a command it started)\n");
        return 2;
    }
    // Whatever the program held that was not closed on exec is let go of
    // here: nothing but the standard streams is the waiter's.
    close_range(3, ~0U, 0);
    const int status = platform::WaitForChild(static_cast<pid_t>(pid));
    if (status < 0) {
        Say("tessary-wait: the process to wait for is not a child of this one\n");
        return 2;
    }
    return status;
}
