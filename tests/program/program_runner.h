// Runs the built program as a user's shell would: its own process, a given
// working directory, environment and arguments, and its output collected.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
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
    std::chrono::seconds time_limit{30};
};

inline void DrainInto(int fd, std::string* text, bool* open) {
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
        text->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
        *open = false;
    }
}

inline ProgramRun RunProgramProcess(const std::filesystem::path& program,
                                    const ProgramStart& start) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        std::abort();
    }
    const pid_t pid = fork();
    if (pid == 0) {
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
    if (start.stderr_mode != Stderr::kCollected) {
        close(err_pipe[0]);  // for kReaderGone: gone before the program writes
    }

    ProgramRun run;
    bool out_open = true;
    bool err_open = start.stderr_mode == Stderr::kCollected;
    const auto deadline = std::chrono::steady_clock::now() + start.time_limit;
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                         {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            DrainInto(out_pipe[0], &run.out, &out_open);
        }
        if (fds[1].revents != 0) {
            DrainInto(err_pipe[0], &run.err, &err_open);
        }
    }
    close(out_pipe[0]);
    if (start.stderr_mode == Stderr::kCollected) {
        close(err_pipe[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    return run;
}

}  // namespace test_support
