// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/process.h"

#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/child_wait.h"

extern char** environ;

namespace platform {
namespace {

// The copy KeepStartEnvironment made, as execve takes it. Never freed: a
// program may be started at any time until the end.
char** g_start_environment = nullptr;

// The environment a started program gets.
char** Environment() {
    return g_start_environment != nullptr ? g_start_environment : environ;
}

// A variable of Environment(), or null.
const char* EnvironmentValue(const char* name) {
    const std::size_t length = std::strlen(name);
    for (char** entry = Environment(); entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
            return *entry + length + 1;
        }
    }
    return nullptr;
}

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
    if (const char* path = EnvironmentValue("PATH"); path != nullptr) {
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

// Starts the program without reaping it; 0 or the errno.
int Spawn(const std::vector<std::string>& argv, pid_t* pid) {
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
    const int error = posix_spawn(pid, program.path.c_str(), nullptr, &attributes, arguments.data(),
                                  Environment());
    posix_spawnattr_destroy(&attributes);
    return error;
}

// What execve needs to turn this process into tessary-wait, made before a
// signal handler may need it. The program is looked for where an
// installation puts it (TESSARY_WAITER_FROM_BINDIR, from the folder this
// program is in), then beside this program, as in a build tree.
struct Waiter {
    std::array<char, PATH_MAX> path{};  // empty when there is none to run
    std::array<char, 24> pid_text{};
    std::array<char, 16> name{"tessary-wait"};
    std::array<char*, 3> argv{};
};
Waiter g_waiter;
// The process StartProcessToWaitFor started, once it has; 0 before.
std::atomic<pid_t> g_wait_pid{0};
// An ending signal that came before that process had started (its number,
// and kFromTerminal when the terminal sent it), for whichever of the
// handler and StartProcessToWaitFor takes it first to act on; 0 when none.
std::atomic<int> g_early_signal{0};
constexpr int kFromTerminal = 0x100;
// Taken by whatever ends this process by waiting (the end of the run, a
// signal, the teardown deadline), so that only one does.
std::atomic<bool> g_ending_taken{false};
// The handlers the passed-on signals had before StartProcessToWaitFor.
std::array<struct sigaction, std::size(kPassedOnSignals)> g_previous_actions{};

// Finds tessary-wait and writes down where it is and what it is to be
// given but the process id, before a signal handler may need them.
void PrepareWaiter() noexcept try {
    g_waiter.argv = {g_waiter.name.data(), g_waiter.pid_text.data(), nullptr};
    g_waiter.path[0] = '\0';
    std::array<char, PATH_MAX> self{};
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) {
        return;
    }
    std::string folder(self.data(), static_cast<std::size_t>(length));
    folder.erase(folder.rfind('/') + 1);
    for (const char* relative : {TESSARY_WAITER_FROM_BINDIR, "tessary-wait"}) {
        const std::string candidate = folder + relative;
        if (candidate.size() < g_waiter.path.size() && access(candidate.c_str(), X_OK) == 0) {
            std::memcpy(g_waiter.path.data(), candidate.c_str(), candidate.size() + 1);
            return;
        }
    }
} catch (...) {
    // No memory for the path: the wait is done in this process as it is.
}

void SetWaiterPid(pid_t pid) {
    std::snprintf(g_waiter.pid_text.data(), g_waiter.pid_text.size(), "%ld",
                  static_cast<long>(pid));
}

// Becomes tessary-wait, whose handlers take the passed-on signals that are
// blocked now. Returns only when it cannot. Async-signal-safe.
void ExecWaiter() {
    if (g_waiter.path[0] != '\0') {
        execve(g_waiter.path.data(), g_waiter.argv.data(), Environment());
    }
}

[[noreturn]] void WaitInPlace(pid_t pid) {
    const int status = WaitForChild(pid);
    _exit(status >= 0 ? status : EXIT_FAILURE);
}

// What an ending signal does once the process to wait for runs: it is
// passed on, and the run ends in the wait. Async-signal-safe.
void EndRunForSignal(pid_t pid, int early_signal) {
    if ((early_signal & kFromTerminal) == 0) {
        kill(pid, early_signal & ~kFromTerminal);
    }
    if (g_ending_taken.exchange(true)) {
        return;  // already on its way to the wait, which sees to the rest
    }
    ExecWaiter();
    WaitInPlace(pid);
}

void EndRunOnSignal(int signal_number, siginfo_t* info, void* /*context*/) {
    g_early_signal = signal_number | (SentByTheTerminal(info) ? kFromTerminal : 0);
    // Before the process has started, StartProcessToWaitFor acts on it once
    // it has; whoever takes the signal from g_early_signal acts on it.
    if (const pid_t pid = g_wait_pid; pid > 0) {
        if (const int taken = g_early_signal.exchange(0); taken != 0) {
            EndRunForSignal(pid, taken);
        }
    }
}

void RestorePreviousActions() {
    for (std::size_t i = 0; i < std::size(kPassedOnSignals); ++i) {
        sigaction(kPassedOnSignals[i], &g_previous_actions[i], nullptr);
    }
}

}  // namespace

void KeepStartEnvironment() noexcept {
    if (g_start_environment != nullptr || environ == nullptr) {
        return;
    }
    std::size_t count = 0;
    while (environ[count] != nullptr) {
        ++count;
    }
    auto** copy = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
    if (copy == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        copy[i] = strdup(environ[i]);
        if (copy[i] == nullptr) {
            for (std::size_t j = 0; j < i; ++j) {
                std::free(copy[j]);
            }
            std::free(copy);
            return;
        }
    }
    g_start_environment = copy;
}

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
    pid_t pid = 0;
    if (const int error = Spawn(argv, &pid); error != 0) {
        return error;
    }
    ReapWhenItEnds(pid);
    return 0;
}

int StartProcessToWaitFor(const std::vector<std::string>& argv, pid_t* pid) {
    // With SIGCHLD ignored (as a parent may leave it), the kernel would reap
    // the process itself and its exit status would be lost.
    struct sigaction child {};
    if (sigaction(SIGCHLD, nullptr, &child) == 0 && child.sa_handler == SIG_IGN) {
        signal(SIGCHLD, SIG_DFL);
    }
    PrepareWaiter();
    // In place before the process starts, so that no signal finds the
    // process started and nobody to pass the signal on to it.
    struct sigaction action {};
    action.sa_sigaction = EndRunOnSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    // Kept blocked through the exec: tessary-wait unblocks them once its own
    // handlers are in place, so that none is lost on the way.
    sigemptyset(&action.sa_mask);
    for (const int signal_number : kPassedOnSignals) {
        sigaddset(&action.sa_mask, signal_number);
    }
    for (std::size_t i = 0; i < std::size(kPassedOnSignals); ++i) {
        sigaction(kPassedOnSignals[i], nullptr, &g_previous_actions[i]);
        // One ignored (nohup, a background job of a shell without job
        // control) stays ignored, here as in the started process.
        if ((g_previous_actions[i].sa_flags & SA_SIGINFO) != 0 ||
            g_previous_actions[i].sa_handler != SIG_IGN) {
            sigaction(kPassedOnSignals[i], &action, nullptr);
        }
    }

    pid_t started = 0;
    if (const int error = Spawn(argv, &started); error != 0) {
        RestorePreviousActions();
        // Nothing to wait for: a signal that came meanwhile does what it
        // would have done.
        if (const int early = g_early_signal.exchange(0); early != 0) {
            raise(early & ~kFromTerminal);
        }
        return error;
    }
    *pid = started;
    SetWaiterPid(started);
    g_wait_pid = started;
    if (const int early = g_early_signal.exchange(0); early != 0) {
        EndRunForSignal(started, early);
    }
    return 0;
}

void EndWithProcess(pid_t pid) noexcept {
    if (g_ending_taken.exchange(true)) {
        for (;;) {
            pause();  // another thread is ending the process
        }
    }
    sigset_t passed_on;
    sigemptyset(&passed_on);
    for (const int signal_number : kPassedOnSignals) {
        sigaddset(&passed_on, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &passed_on, nullptr);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        _exit(ShellExitStatus(status));
    }
    if (g_wait_pid != pid) {
        PrepareWaiter();
        SetWaiterPid(pid);
    }
    std::fflush(nullptr);
    ExecWaiter();
    WaitInPlace(pid);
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

    execve(program.path.c_str(), arguments.data(), Environment());

    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGXFSZ, &old_file_size, nullptr);
    return error;
}

}  // namespace platform
