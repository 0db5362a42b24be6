// SPDX-License-Identifier: GPL-3.0-or-later
// Starting other programs: real executables and shell scripts in a scratch
// folder, run for real; what they saw is read back from the files they
// write.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::ScopedWorkingDir;
using test_support::TempDir;
using test_support::WriteFile;

void WriteScript(const fs::path& path, const std::string& body, bool executable = true) {
    WriteFile(path, "#!/bin/sh\n" + body);
    fs::permissions(
        path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Waits for a file a started program writes last; empty when it never comes.
std::string WaitForFile(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) {
            return ReadFile(path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// A script that records its arguments (one a line), its working directory
// and one variable, renames the record into place, and then becomes grep to
// write down the signal masks it got (the shell's own would show what it
// blocks for a moment whenever it starts a program).
const char* const kRecorder =
    "{ printf '%s\\n' \"$@\"; pwd; printf '%s\\n' \"$MARK\"; } > \"$RECORD.part\"\n"
    "mv \"$RECORD.part\" \"$RECORD\"\n"
    "exec grep -E '^Sig(Ign|Blk)' /proc/self/status > \"$RECORD.signals\"\n";

// The masks the recorder wrote down, once it has written both.
std::string WaitForSignals(const fs::path& record) {
    const fs::path signals = record.string() + ".signals";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string seen = ReadFile(signals);
        const std::size_t ignored = seen.find("SigIgn:");
        if (ignored != std::string::npos && seen.find('\n', ignored) != std::string::npos) {
            return seen;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// The bit /proc/PID/status sets for a signal in a SigIgn or SigBlk mask.
bool MaskHas(const std::string& record, const std::string& field, int signal_number) {
    const std::size_t at = record.find(field + ":\t");
    if (at == std::string::npos) {
        return true;  // unreadable: count it against the program
    }
    const unsigned long long mask = std::stoull(record.substr(at + field.size() + 2), nullptr, 16);
    return ((mask >> (signal_number - 1)) & 1ULL) != 0;
}

struct SearchCase {
    std::string name;
    std::string path_variable;  // "{dir}" stands for the scratch folder
    std::string program;
    int error;
    std::string found;  // relative to the scratch folder, when found
};

TEST(ProcessTest, FindProgramSearchesAsExecvp) {
    TempDir dir;
    WriteScript(dir / "first/prog", "exit 0\n", /*executable=*/false);
    WriteScript(dir / "second/prog", "exit 0\n");
    WriteScript(dir / "only/blocked", "exit 0\n", /*executable=*/false);
    fs::create_directories(dir / "first/folder");
    WriteScript(dir / "here", "exit 0\n");
    const ScopedWorkingDir working_dir(dir.path());
    const std::string d = dir.path().string();

    const std::vector<SearchCase> cases = {
        {"a file that may not run is passed over", d + "/first:" + d + "/second", "prog", 0,
         "second/prog"},
        {"only a file that may not run", d + "/only", "blocked", EACCES, ""},
        {"a folder of that name", d + "/first", "folder", EACCES, ""},
        {"nowhere", d + "/first:" + d + "/second", "missing", ENOENT, ""},
        {"an empty entry is the working directory", "/nonexistent::" + d + "/second", "here", 0,
         "here"},
        {"a name with a slash is not searched for", d + "/second", "./here", 0, "here"},
        {"a name with a slash that is not there", d + "/second", "./prog", ENOENT, ""},
        {"an empty name", d + "/second", "", ENOENT, ""},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv path("PATH", c.path_variable);
        const platform::ProgramSearch search = platform::FindProgram(c.program);
        EXPECT_EQ(search.error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(fs::weakly_canonical(search.path), fs::weakly_canonical(dir / c.found));
        } else {
            EXPECT_TRUE(search.path.empty()) << search.path;
        }
    }
}

TEST(ProcessTest, FindProgramWithoutPathUsesTheSystemDefault) {
    const ScopedEnv path("PATH", std::nullopt);
    const platform::ProgramSearch search = platform::FindProgram("sh");
    EXPECT_EQ(search.error, 0);
    EXPECT_EQ(search.path.filename(), "sh");
}

// Arguments go through untouched (no shell to expand or split them), and
// the program finds this process's environment and working directory, and
// SIGPIPE at its default although this process ignores it.
TEST(ProcessTest, StartedProgramGetsArgumentsEnvironmentAndSignalsAsGiven) {
    TempDir dir;
    WriteScript(dir / "bin/recorder", kRecorder);
    fs::create_directories(dir / "work");
    const ScopedWorkingDir working_dir(dir / "work");
    const ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    const ScopedEnv record("RECORD", (dir / "record").string());
    const ScopedEnv mark("MARK", "passed on");
    const auto old_pipe = signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

    const std::vector<std::string> argv = {"recorder", "two words", "$HOME", "*", "'q'", ""};
    const int error = platform::StartProcess(argv);

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    signal(SIGPIPE, old_pipe);
    ASSERT_EQ(error, 0);
    const std::string seen = WaitForFile(dir / "record");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen, "two words\n$HOME\n*\n'q'\n\n" + fs::canonical(dir / "work").string() +
                        "\npassed on\n");
    const std::string signals = WaitForSignals(dir / "record");
    EXPECT_FALSE(MaskHas(signals, "SigIgn", SIGPIPE)) << signals;
    EXPECT_FALSE(MaskHas(signals, "SigBlk", SIGTERM)) << signals;
}

// A program that ends while this one runs does not stay behind as a zombie.
TEST(ProcessTest, StartedProgramIsReapedWhenItEnds) {
    TempDir dir;
    WriteScript(dir / "quick", "echo $$ > \"$RECORD.part\"; mv \"$RECORD.part\" \"$RECORD\"\n");
    const ScopedEnv record("RECORD", (dir / "pid").string());
    ASSERT_EQ(platform::StartProcess({(dir / "quick").string()}), 0);
    const std::string pid_text = WaitForFile(dir / "pid");
    ASSERT_FALSE(pid_text.empty());
    const pid_t pid = std::stoi(pid_text);

    const fs::path proc_entry = "/proc/" + std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fs::exists(proc_entry) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(fs::exists(proc_entry)) << ReadFile(proc_entry / "stat");
}

TEST(ProcessTest, ProgramsThatCannotStartSayWhy) {
    TempDir dir;
    WriteScript(dir / "blocked", "exit 0\n", /*executable=*/false);
    WriteFile(dir / "garbage",
              "\x7f"
              "ELF but not really");
    fs::permissions(dir / "garbage", fs::perms::owner_all);
    const ScopedEnv path("PATH", dir.path().string());
    EXPECT_EQ(platform::StartProcess({"no-such-program"}), ENOENT);
    EXPECT_EQ(platform::StartProcess({"blocked"}), EACCES);
    EXPECT_EQ(platform::StartProcess({"garbage"}), ENOEXEC);
    EXPECT_EQ(platform::StartProcess({}), EINVAL);
}

// Run in a child of the test, which the replaced program then is.
struct Replaced {
    int exit_code = -1;
};

Replaced RunReplaced(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_IGN);
        const int error = platform::ReplaceProcess(argv);
        // Still here: the error is the exit status, above any a script gives.
        _exit(100 + error);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ProcessTest, ReplacedProcessRunsTheProgramInItsPlace) {
    TempDir dir;
    WriteScript(dir / "bin/recorder", kRecorder);
    WriteScript(dir / "bin/seven", "exit 7\n");
    const ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    const ScopedEnv record("RECORD", (dir / "record").string());
    const ScopedEnv mark("MARK", "in place");
    const ScopedWorkingDir working_dir(dir.path());

    EXPECT_EQ(RunReplaced({"recorder", "a b"}).exit_code, 0);
    EXPECT_EQ(ReadFile(dir / "record"),
              "a b\n" + fs::canonical(dir.path()).string() + "\nin place\n");
    const std::string signals = WaitForSignals(dir / "record");
    EXPECT_FALSE(MaskHas(signals, "SigIgn", SIGPIPE)) << signals;

    EXPECT_EQ(RunReplaced({"seven"}).exit_code, 7);
    EXPECT_EQ(RunReplaced({"no-such-program"}).exit_code, 100 + ENOENT);
}

struct EndCase {
    std::string name;
    std::string script;
    int exit_code;
};

// A process that ends with the program it started: its exit status, or
// 128 + N when signal N ended it, as a shell gives it; whether the program
// ends before or after. Here without tessary-wait beside the test program,
// so the wait is done in place.
TEST(ProcessTest, EndWithProcessEndsWithTheStartedProgramsStatus) {
    const std::vector<EndCase> cases = {
        {"ends at once with 0", "exit 0\n", 0},
        {"ends later with 3", "sleep 0.2; exit 3\n", 3},
        {"ended by SIGTERM", "kill -TERM $$\n", 128 + SIGTERM},
    };
    TempDir dir;
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteScript(dir / "command", c.script);
        const pid_t pid = fork();
        if (pid == 0) {
            pid_t started = 0;
            if (platform::StartProcessToWaitFor({(dir / "command").string()}, &started) != 0) {
                _exit(100);
            }
            platform::EndWithProcess(started);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    }
}

// The environment a started program gets is the one kept at the start,
// whatever changed it since.
TEST(ProcessTest, StartedProgramGetsTheEnvironmentKeptAtTheStart) {
    TempDir dir;
    WriteScript(dir / "command", "exec env > \"$RECORD\"\n");
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("RECORD", (dir / "record").c_str(), 1);
        unsetenv("LATER");
        platform::KeepStartEnvironment();
        setenv("LATER", "set after the start", 1);
        setenv("RECORD", (dir / "changed after the start").c_str(), 1);
        pid_t started = 0;
        if (platform::StartProcessToWaitFor({(dir / "command").string()}, &started) != 0) {
            _exit(100);
        }
        platform::EndWithProcess(started);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string record = ReadFile(dir / "record");
    EXPECT_NE(record.find("RECORD=" + (dir / "record").string() + "\n"), std::string::npos)
        << record;
    EXPECT_EQ(record.find("LATER="), std::string::npos) << record;
}

}  // namespace
