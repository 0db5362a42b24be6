// SPDX-License-Identifier: GPL-3.0-or-later
// Other programs started from this one, as a launcher such as nice or env
// starts them: by name and arguments, never through a shell.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where a program named on a command line is, found as execvp finds it: a
// name with a '/' in it is that file (relative to the working directory);
// any other name is looked for in each folder of PATH in turn (an empty
// entry meaning the working directory, an unset PATH the system's default
// path), and the first regular file there that may be executed is taken.
struct ProgramSearch {
    std::filesystem::path path;  // the file found; empty when none is
    // 0 when found; else ENOENT (no such file anywhere), EACCES (only files
    // that may not be executed, or a folder) or ENAMETOOLONG.
    int error = 0;
};
ProgramSearch FindProgram(std::string_view name);

// Starts `argv[0]`, found by FindProgram, with `argv` as its arguments,
// exactly as given, and with this process's environment, working directory
// and standard streams. The signals this program ignores for itself
// (SIGPIPE, SIGXFSZ) are back at their defaults there and none is blocked,
// as a program started from a shell finds them. Returns without waiting:
// the process runs on when this one ends, and is reaped when it ends first,
// so it never lingers as a zombie. Returns 0, or the errno that kept it
// from starting (EINVAL for an empty `argv`).
int StartProcess(const std::vector<std::string>& argv);

// Turns this process into `argv[0]` (found and started as by StartProcess,
// but in this process's place, with its process id). Returns only when
// that fails, with the errno, and the process as it was.
int ReplaceProcess(const std::vector<std::string>& argv);

}  // namespace platform
