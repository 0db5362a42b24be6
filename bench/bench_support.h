// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the benchmark helpers: a monotonic clock, starting programs, and
// collecting what they cost (wall time, CPU time, peak resident memory).
//
// Every helper prints its results as "key=value" lines on stdout, which the
// driver script reads; anything a measured program prints goes elsewhere.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline double NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

inline void SleepMs(double duration_ms) {
    if (duration_ms <= 0) {
        return;
    }
    timespec pause{};
    pause.tv_sec = static_cast<time_t>(duration_ms / 1e3);
    pause.tv_nsec =
        static_cast<long>((duration_ms - static_cast<double>(pause.tv_sec) * 1e3) * 1e6);
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

[[noreturn]] inline void Fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(2);
}

inline long ParseLong(std::string_view text, const char* what) {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(copy.c_str(), &end, 10);
    if (copy.empty() || errno != 0 || *end != '\0') {
        Fail(std::string("not a number for ") + what + ": " + copy);
    }
    return value;
}

// How to start one program.
struct Launch {
    std::vector<std::string> argv;
    // Where the program's stdout and stderr go: a file appended to, or
    // /dev/null when empty. Ignored for a stream redirected by a pipe.
    std::string output_path;
    bool inherit_output = false;
    int stdin_fd = -1;   // a pipe's read end, or -1 to keep stdin
    int stdout_fd = -1;  // a pipe's write end, or -1
};

// Exit status 126 from the child means the set-up before exec failed, 127
// that the program could not be started.
inline pid_t Start(const Launch& launch, const std::vector<int>& fds_to_close = {}) {
    std::vector<char*> argv;
    for (const std::string& arg : launch.argv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        Fail("fork failed");
    }
    if (pid > 0) {
        return pid;
    }
    if (launch.stdin_fd >= 0) {
        dup2(launch.stdin_fd, STDIN_FILENO);
    }
    if (!launch.inherit_output) {
        const std::string path = launch.output_path.empty() ? "/dev/null" : launch.output_path;
        const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out < 0) {
            _exit(126);
        }
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
    }
    if (launch.stdout_fd >= 0) {
        dup2(launch.stdout_fd, STDOUT_FILENO);
    }
    for (const int fd : fds_to_close) {
        close(fd);
    }
    execvp(argv[0], argv.data());
    _exit(127);
}

struct ChildCost {
    bool exited = false;
    int status = 0;
    double cpu_ms = 0;  // user plus system
    long max_rss_kb = 0;
};

inline double CpuMs(const rusage& usage) {
    const auto ms = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Waits for `pid` for at most `timeout_ms` (negative: for ever).
inline ChildCost WaitFor(pid_t pid, double timeout_ms) {
    ChildCost cost;
    const double deadline_ms = NowMs() + timeout_ms;
    while (true) {
        rusage usage{};
        int status = 0;
        const pid_t done = wait4(pid, &status, timeout_ms < 0 ? 0 : WNOHANG, &usage);
        if (done == pid) {
            cost.exited = true;
            cost.status = status;
            cost.cpu_ms = CpuMs(usage);
            cost.max_rss_kb = usage.ru_maxrss;
            return cost;
        }
        if (done < 0 && errno != EINTR) {
            return cost;
        }
        if (timeout_ms >= 0 && NowMs() >= deadline_ms) {
            return cost;
        }
        SleepMs(1);
    }
}

// Asks `pid` to end (SIGTERM), and ends it (SIGKILL) if it has not within
// `grace_ms`.
inline ChildCost Stop(pid_t pid, double grace_ms = 3000) {
    kill(pid, SIGTERM);
    ChildCost cost = WaitFor(pid, grace_ms);
    if (!cost.exited) {
        kill(pid, SIGKILL);
        cost = WaitFor(pid, -1);
    }
    return cost;
}

inline long SelfMaxRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Splits "helper [options] -- program args" at the "--": the options, and the
// program with its arguments.
struct CommandLine {
    std::vector<std::string> options;
    std::vector<std::string> program;
};

inline CommandLine SplitCommandLine(int argc, char** argv) {
    CommandLine line;
    int i = 1;
    for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        line.options.emplace_back(argv[i]);
    }
    for (++i; i < argc; ++i) {
        line.program.emplace_back(argv[i]);
    }
    return line;
}

}  // namespace bench
