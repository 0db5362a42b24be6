// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/process.h"

#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// Whether execve could run the file at `path`: 0, or the errno it would
// give (as far as can be told without running it).
int ExecutableError(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return errno == ENOTDIR ? ENOENT : errno;
    }
    if (!S_ISREG(status.st_mode) || access(path.c_str(), X_OK) != 0) {
        return EACCES;
    }
    return 0;
}

// The folders execvp searches: PATH, or the system's default path when PATH
// is unset (an empty PATH is a single empty entry: the working directory).
std::string SearchPath() {
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        return path;
    }
    const std::size_t size = confstr(_CS_PATH, nullptr, 0);
    if (size == 0) {
        return "/bin:/usr/bin";
    }
    std::string path(size, '\0');
    confstr(_CS_PATH, path.data(), size);
    path.resize(size - 1);
    return path;
}

// argv as the exec calls take it. The strings are not written to; the calls
// only lack the const.
std::vector<char*> ArgumentPointers(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& argument : argv) {
        pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The signals main() sets to be ignored, which a started program would
// otherwise inherit as ignored (a program that never sees SIGPIPE loops on
// a closed pipe).
sigset_t SignalsToDefault() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGXFSZ);
    return signals;
}

// Waits for the child on a thread of its own, so that its exit status is
// collected whenever it comes, without a SIGCHLD handler that would take
// other children's statuses from the code that waits for them.
void ReapWhenItEnds(pid_t pid) {
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays a zombie until this process
        // ends, which harms nothing else.
    }
}

}  // namespace

ProgramSearch FindProgram(std::string_view name) {
    if (name.empty()) {
        return {{}, ENOENT};
    }
    if (name.size() > NAME_MAX && name.find('/') == std::string_view::npos) {
        return {{}, ENAMETOOLONG};
    }
    if (name.find('/') != std::string_view::npos) {
        const std::string path(name);
        const int error = ExecutableError(path);
        return {error == 0 ? std::filesystem::path(path) : std::filesystem::path(), error};
    }
    int error = ENOENT;
    const std::string folders = SearchPath();
    std::size_t start = 0;
    while (true) {
        const std::size_t end = folders.find(':', start);
        std::string folder =
            folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (folder.empty()) {
            folder = ".";
        }
        const std::string candidate = folder + "/" + std::string(name);
        if (candidate.size() < PATH_MAX) {
            const int candidate_error = ExecutableError(candidate);
            if (candidate_error == 0) {
                return {candidate, 0};
            }
            // A file there that may not be run is remembered, as execvp
            // does, but the search goes on.
            if (candidate_error == EACCES) {
                error = EACCES;
            }
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return {{}, error};
}

int StartProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return EINVAL;
    }
    const ProgramSearch program = FindProgram(argv[0]);
    if (program.error != 0) {
        return program.error;
    }
    const std::vector<char*> arguments = ArgumentPointers(argv);

    posix_spawnattr_t attributes;
    if (const int error = posix_spawnattr_init(&attributes); error != 0) {
        return error;
    }
    const sigset_t to_default = SignalsToDefault();
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &to_default);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int error =
        posix_spawn(&pid, program.path.c_str(), nullptr, &attributes, arguments.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        return error;
    }
    ReapWhenItEnds(pid);
    return 0;
}

int ReplaceProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return EINVAL;
    }
    const ProgramSearch program = FindProgram(argv[0]);
    if (program.error != 0) {
        return program.error;
    }
    const std::vector<char*> arguments = ArgumentPointers(argv);

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    struct sigaction old_pipe {};
    struct sigaction old_file_size {};
    sigaction(SIGPIPE, &default_action, &old_pipe);
    sigaction(SIGXFSZ, &default_action, &old_file_size);
    sigset_t none;
    sigset_t old_mask;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &old_mask);

    execve(program.path.c_str(), arguments.data(), environ);

    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGXFSZ, &old_file_size, nullptr);
    return error;
}

}  // namespace platform
