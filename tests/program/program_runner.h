// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the built program as a user's shell would: its own process, a given
// working directory, environment and arguments, and its output collected.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct ProgramRun {
    // The exit status, or nothing when the program did not exit by itself
    // (a signal, or killed for running past the time limit).
    std::optional<int> exit_code;
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
    // From the start until it ended or was killed.
    std::chrono::milliseconds lifetime{0};
    // When the start's `milestone` first held, counted from the start.
    std::optional<std::chrono::milliseconds> milestone_at;
};

// What happens to the program's stderr.
enum class Stderr {
    kCollected,
    kClosed,      // no file descriptor 2 at all
    kReaderGone,  // a pipe whose reading end is already closed
};

struct ProgramStart {
    std::vector<std::string> arguments;
    std::filesystem::path working_dir;
    // Set (a value) or unset (nothing) on top of the test's own environment.
    std::map<std::string, std::optional<std::string>> environment;
    Stderr stderr_mode = Stderr::kCollected;
    // Killed once it has run this long.
    std::chrono::seconds time_limit{30};
    // Something the program does on its way that the test can see from
    // outside (a file it writes, say), asked every few milliseconds while it
    // runs, with the program's process id.
    std::function<bool(pid_t)> milestone;
    // Asked as often; once it holds, the program is sent SIGTERM, as a
    // user's session ends it (a run that waits on its error box, say).
    std::function<bool()> terminate_when;
    // Called as often with the program's process id while it runs, to act
    // on what it sees of the process (a stand-in for a user at the
    // keyboard, say).
    std::function<void(pid_t)> watch;
};

// One read from a non-blocking pipe; `open` turns false at its end.
inline void DrainInto(int fd, std::string* text, bool* open) {
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
        text->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        *open = false;
    }
}

// Everything the pipe holds now, without waiting for more.
inline void DrainAvailable(int fd, std::string* text, bool* open) {
    while (*open) {
        const std::size_t before = text->size();
        DrainInto(fd, text, open);
        if (text->size() == before) {
            return;
        }
    }
}

// One started program and what has been seen of it so far.
struct RunningProgram {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    bool out_open = true;
    bool err_open = true;
    // Readable once the program has ended: the end of its output streams
    // does not tell, as a program it started may hold them long after.
    int exited_fd = -1;
    bool terminated = false;
    bool finished = false;
    std::chrono::steady_clock::time_point started;
    ProgramRun run;
};

inline RunningProgram StartProgramProcess(const std::filesystem::path& program,
                                          const ProgramStart& start) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        std::abort();
    }
    RunningProgram running;
    running.started = std::chrono::steady_clock::now();
    running.pid = fork();
    if (running.pid == 0) {
        // The program must meet the signal dispositions a shell gives it.
        signal(SIGPIPE, SIG_DFL);
        dup2(out_pipe[1], STDOUT_FILENO);
        if (start.stderr_mode == Stderr::kClosed) {
            close(STDERR_FILENO);
        } else {
            dup2(err_pipe[1], STDERR_FILENO);
        }
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        for (const auto& [name, value] : start.environment) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        if (chdir(start.working_dir.c_str()) != 0) {
            _exit(126);
        }
        std::vector<std::string> words{program.string()};
        words.insert(words.end(), start.arguments.begin(), start.arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    running.exited_fd = static_cast<int>(syscall(SYS_pidfd_open, running.pid, 0));
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    running.out_fd = out_pipe[0];
    running.err_fd = err_pipe[0];
    if (start.stderr_mode != Stderr::kCollected) {
        close(err_pipe[0]);  // for kReaderGone: gone before the program writes
        running.err_fd = -1;
        running.err_open = false;
    }
    return running;
}

// Waits for the program, which has ended or been killed, and takes its status.
inline void FinishProgramProcess(RunningProgram& running, bool killed) {
    running.run.lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - running.started);
    if (killed) {
        running.run.timed_out = true;
        kill(running.pid, SIGKILL);
    }
    for (int* fd : {&running.out_fd, &running.err_fd, &running.exited_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    int status = 0;
    waitpid(running.pid, &status, 0);
    if (WIFEXITED(status)) {
        running.run.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        running.run.signal = WTERMSIG(status);
    }
    running.finished = true;
}

// Runs the programs side by side, each started at once and with its own
// time limit, and gives what became of each, in the order of `starts`.
inline std::vector<ProgramRun> RunProgramProcesses(const std::filesystem::path& program,
                                                   const std::vector<ProgramStart>& starts) {
    constexpr std::chrono::milliseconds kMilestonePoll{10};
    enum class Source { kOut, kErr, kExit };
    std::vector<RunningProgram> running;
    for (const ProgramStart& start : starts) {
        running.push_back(StartProgramProcess(program, start));
    }
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, Source>> owners;
        auto wait = std::chrono::milliseconds::max();
        for (std::size_t i = 0; i < running.size(); ++i) {
            RunningProgram& r = running[i];
            if (r.finished) {
                continue;
            }
            const ProgramStart& start = starts[i];
            if (start.milestone && !r.run.milestone_at && start.milestone(r.pid)) {
                r.run.milestone_at =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - r.started);
            }
            if (start.terminate_when && !r.terminated && start.terminate_when()) {
                kill(r.pid, SIGTERM);
                r.terminated = true;
            }
            if (start.watch) {
                start.watch(r.pid);
            }
            if (!r.out_open && !r.err_open) {
                FinishProgramProcess(r, false);
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                r.started + start.time_limit - now);
            if (left.count() <= 0) {
                FinishProgramProcess(r, true);
                continue;
            }
            wait = std::min(wait, left);
            if ((start.milestone && !r.run.milestone_at) ||
                (start.terminate_when && !r.terminated) || start.watch) {
                wait = std::min(wait, kMilestonePoll);
            }
            if (r.out_open) {
                fds.push_back({r.out_fd, POLLIN, 0});
                owners.emplace_back(i, Source::kOut);
            }
            if (r.err_open) {
                fds.push_back({r.err_fd, POLLIN, 0});
                owners.emplace_back(i, Source::kErr);
            }
            if (r.exited_fd >= 0) {
                fds.push_back({r.exited_fd, POLLIN, 0});
                owners.emplace_back(i, Source::kExit);
            }
        }
        if (fds.empty()) {
            break;  // every program has finished
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) {
            continue;
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) {
                continue;
            }
            RunningProgram& r = running[owners[k].first];
            if (r.finished) {
                continue;
            }
            switch (owners[k].second) {
                case Source::kOut:
                    DrainInto(r.out_fd, &r.run.out, &r.out_open);
                    break;
                case Source::kErr:
                    DrainInto(r.err_fd, &r.run.err, &r.err_open);
                    break;
                case Source::kExit:
                    // What it wrote is all in the pipes by now.
                    DrainAvailable(r.out_fd, &r.run.out, &r.out_open);
                    DrainAvailable(r.err_fd, &r.run.err, &r.err_open);
                    FinishProgramProcess(r, false);
                    break;
            }
        }
    }
    std::vector<ProgramRun> runs;
    for (RunningProgram& r : running) {
        runs.push_back(std::move(r.run));
    }
    return runs;
}

inline ProgramRun RunProgramProcess(const std::filesystem::path& program,
                                    const ProgramStart& start) {
    return RunProgramProcesses(program, {start}).front();
}

}  // namespace test_support
