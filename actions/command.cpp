// SPDX-License-Identifier: GPL-3.0-or-later
#include "actions/command.h"

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "platform/dos_path.h"
#include "platform/process.h"

namespace actions {
namespace {

// The command StartCommand started, to be waited for at the end; 0 when none.
std::atomic<pid_t> g_started_command{0};

}  // namespace

int StartCommand(const std::vector<std::string>& command,
                 const std::vector<std::string>& read_later) {
    if (command.empty()) {
        return 0;
    }
    platform::ReleaseDrives(read_later);
    try {
        pid_t pid = 0;
        if (const int error = platform::StartProcessToWaitFor(command, &pid); error != 0) {
            return error;
        }
        g_started_command = pid;
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

void EndWithCommand() noexcept {
    if (const pid_t pid = g_started_command; pid > 0) {
        platform::EndWithProcess(pid);
    }
}

int RunCommandInstead(const std::vector<std::string>& command) {
    try {
        return platform::ReplaceProcess(command);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

}  // namespace actions
