// SPDX-License-Identifier: GPL-3.0-or-later
// Other programs started from this one, as a launcher such as nice or env
// starts them: by name and arguments, never through a shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Keeps a copy of the environment exactly as this process was given it, for
// the programs it starts: what changes the environment later (a library
// that sets a locale variable while it starts, say) does not reach them.
// Meant as the first thing main does. Until it is called, or when there is
// no memory for the copy, they get the environment as it is then.
void KeepStartEnvironment() noexcept;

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
// exactly as given, and with this process's environment (as it was given,
// see KeepStartEnvironment), working directory
// and standard streams. The signals this program ignores for itself
// (SIGPIPE, SIGXFSZ) are back at their defaults there and none is blocked,
// as a program started from a shell finds them. Returns without waiting:
// the process runs on when this one ends, and is reaped when it ends first,
// so it never lingers as a zombie. Returns 0, or the errno that kept it
// from starting (EINVAL for an empty `argv`).
int StartProcess(const std::vector<std::string>& argv);

// StartProcess for a program this one waits for at its end (EndWithProcess):
// the process is not reaped, so that its exit status is still there to
// collect (a process that ends first stays a zombie until then, which also
// keeps its id from going to another). It stays in this process's process
// group, as a program started by nice or timeout --foreground does, so that
// the terminal's Ctrl-C reaches both. Sets `*pid` when it starts.
// From then on SIGTERM, SIGHUP and SIGINT end whatever this process is
// doing, as they did before, but not the wait: the signal is passed on to
// the started process, unless the terminal sent it to its whole foreground
// process group, that process among them, and this process then waits for
// it as EndWithProcess does. Meant to be called once.
int StartProcessToWaitFor(const std::vector<std::string>& argv, pid_t* pid);

// Ends this process the way `pid` (started by StartProcessToWaitFor) ends:
// with its exit status, or 128 + N when signal N ended it, as a shell
// reports it. While it waits this process is the small program tessary-wait,
// installed beside it, which holds nothing of what this one held (no
// thread, no library, no file but the standard streams) and passes on
// SIGTERM, SIGHUP and SIGINT as StartProcessToWaitFor says. When that
// program cannot be run, it waits as it is. Never returns.
[[noreturn]] void EndWithProcess(pid_t pid) noexcept;

// Turns this process into `argv[0]` (found and started as by StartProcess,
// but in this process's place, with its process id). Returns only when
// that fails, with the errno, and the process as it was.
int ReplaceProcess(const std::vector<std::string>& argv);

}  // namespace platform
