// SPDX-License-Identifier: GPL-3.0-or-later
#include "actions/command.h"

#include <cerrno>
#include <new>

#include "platform/dos_path.h"
#include "platform/process.h"

namespace actions {

int StartCommand(const std::vector<std::string>& command,
                 const std::vector<std::string>& read_later) {
    if (command.empty()) {
        return 0;
    }
    platform::ReleaseDrives(read_later);
    try {
        return platform::StartProcess(command);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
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
