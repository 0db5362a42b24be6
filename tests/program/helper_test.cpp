// SPDX-License-Identifier: GPL-3.0-or-later
// The built program with drive C in a format qemu-nbd serves, and in
// qemu-nbd's place (TESSARY_QEMU_NBD) a helper that behaves as a real one
// does on a hostile image: it never begins to serve, and it does not end on
// SIGTERM. A run and a check still end by themselves and leave no helper;
// the program killed while the helper starts leaves none for long either.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fat_images.h"
#include "program_runner.h"
#include "temp_dir.h"
#include "tune_fixtures.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProgramRun;
using test_support::ProgramStart;
using test_support::Quote;
using test_support::TempDir;
using test_support::WriteFile;

// Writes down its process number once SIGTERM is ignored, then waits ten
// minutes without a word on its socket.
const char* const kStubbornHelper = R"script(#!/bin/sh
trap '' TERM
echo $$ >> "$HELPER_PIDS"
exec sleep 600
)script";

template <typename Ready>
bool WaitFor(Ready ready, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Gone, or a zombie that only waits for whoever reaps orphans.
bool Gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    return !(stat >> pid_field >> name >> state) || state == "Z";
}

class StubbornHelperTest : public ::testing::Test {
protected:
    StubbornHelperTest() {
        WriteFile(helper_, kStubbornHelper);
        fs::permissions(helper_, fs::perms::owner_all);
        const fs::path raw = dir_ / "win95.img";
        test_support::MustRun("truncate -s 16M " + Quote(raw) + " && mkfs.fat -F 16 " + Quote(raw) +
                              " >/dev/null && qemu-img convert -O qcow2 " + Quote(raw) + " " +
                              Quote(image_));
    }
    // A helper a failed case left behind is not left to the machine. The
    // file lists every helper of every case.
    ~StubbornHelperTest() override {
        for (const pid_t pid : HelperPids()) {
            if (!Gone(pid)) {
                kill(pid, SIGKILL);
            }
        }
    }

    ProgramStart Start(std::vector<std::string> arguments) const {
        ProgramStart start;
        start.arguments = std::move(arguments);
        start.working_dir = dir_.path();
        start.environment = {{"TESSARY_DRIVE_C", image_.string()},
                             {"TESSARY_QEMU_NBD", helper_.string()},
                             {"HELPER_PIDS", pids_.string()},
                             {"XDG_RUNTIME_DIR", dir_.path().string()},
                             {"QT_QPA_PLATFORM", "offscreen"},
                             {"TESSARY_SOUNDFONT", test_support::kTestSoundFont},
                             {"TESSARY_AUDIO_DRIVER", "file"},
                             {"TESSARY_AUDIO_FILE", (dir_ / "tune.wav").string()}};
        start.time_limit = std::chrono::seconds(120);
        return start;
    }

    std::vector<pid_t> HelperPids() const {
        std::vector<pid_t> pids;
        std::ifstream file(pids_);
        for (pid_t pid = 0; file >> pid;) {
            pids.push_back(pid);
        }
        return pids;
    }

    TempDir dir_;
    fs::path helper_ = dir_ / "qemu-nbd";
    fs::path pids_ = dir_ / "helper-pids";
    fs::path image_ = dir_ / "win95.qcow2";
};

// Each start is given up after a bounded wait, the image is refused with a
// line that says why, and every helper is ended and reaped before the
// program ends.
TEST_F(StubbornHelperTest, RunAndCheckEndByThemselvesAndLeaveNoHelper) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"a run", {}},
        {"a check", {"--check"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t earlier = HelperPids().size();
        const ProgramRun run = test_support::RunProgramProcess(TESSARY_PROGRAM, Start(c.arguments));
        ASSERT_FALSE(run.timed_out) << run.err;
        EXPECT_TRUE(run.exit_code.has_value()) << "signal " << run.signal;
        EXPECT_NE(run.err.find("qemu-nbd did not answer within 5 s when it was started"),
                  std::string::npos)
            << run.err;
        const std::vector<pid_t> all = HelperPids();
        const std::vector<pid_t> helpers(all.begin() + static_cast<std::ptrdiff_t>(earlier),
                                         all.end());
        EXPECT_FALSE(helpers.empty()) << "the helper never started";
        for (const pid_t pid : helpers) {
            EXPECT_TRUE(Gone(pid)) << "helper " << pid << " left running";
        }
    }
}

// Killed with SIGKILL while its helper starts, the program cannot end the
// helper itself: the watch beside the helper does, with SIGKILL once SIGTERM
// has not done it. (It takes 2 s; a helper still there after ten is one that
// would stay for good.)
TEST_F(StubbornHelperTest, HelperOrphanedWhileItStartsIsEnded) {
    for (const char* argument : {"--check", ""}) {
        SCOPED_TRACE(*argument == '\0' ? "a run" : argument);
        const std::size_t earlier = HelperPids().size();
        test_support::RunningProgram program = test_support::StartProgramProcess(
            TESSARY_PROGRAM, Start(*argument == '\0' ? std::vector<std::string>{}
                                                     : std::vector<std::string>{argument}));
        ASSERT_TRUE(
            WaitFor([&] { return HelperPids().size() > earlier; }, std::chrono::seconds(30)));
        kill(program.pid, SIGKILL);
        test_support::FinishProgramProcess(program, false);
        const pid_t helper = HelperPids()[earlier];
        EXPECT_TRUE(WaitFor([&] { return Gone(helper); }, std::chrono::seconds(10)))
            << "helper " << helper << " outlived the program";
    }
}

}  // namespace
