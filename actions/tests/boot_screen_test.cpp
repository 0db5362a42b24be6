// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "actions/actions.h"
#include "boot_screen_hooks.h"
#include "file_fixtures.h"
#include "platform/exceptions.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::Entries;
using test_support::HeldLock;
using test_support::Pattern;
using test_support::ReadFile;
using test_support::RunInChild;
using test_support::ScopedEnv;
using test_support::ScopedWorkingDir;
using test_support::TempDir;
using test_support::WriteFile;

const std::string kStatusPrefix = "Changed the Windows 95 boot screen to : ";
const std::string kOldLogo = "the old boot picture, longer than some new ones";

// "ok: <status line>", or "<class>: <message>" for what the step raised.
std::string Outcome(std::int32_t count, const actions::internal::BootScreenHooks& hooks = {}) {
    return test_support::StreamOutcome(
        [&] { return "ok: " + actions::internal::ReplaceBootScreen(count, hooks); });
}

// Empties a folder but keeps it, as it may be the working directory.
void Clear(const fs::path& dir) {
    fs::create_directories(dir);
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        fs::remove_all(entry.path());
    }
}

class BootScreenTest : public ::testing::Test, public test_support::DriveCAndWorkDir {};

TEST_F(BootScreenTest, SunsetReplacesTheLogoAndNamesItself) {
    WriteFile(drive_c() / "LOGO.SYS", kOldLogo);
    WriteFile(work() / "SUNSET.BMP", "BM sunset");
    EXPECT_EQ(actions::ReplaceBootScreen(1), kStatusPrefix + "SUNSET.BMP");
    EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), "BM sunset");
}

struct SuccessCase {
    const char* why;
    std::function<void(const BootScreenTest&)> setup;
    std::int32_t count;
    std::string picked;
    fs::path written;  // the file holding the new picture, below drive C
    std::set<std::string> drive_entries;
};

TEST_F(BootScreenTest, CopiesThePickedPictureWhole) {
    const std::string big = Pattern(150000);
    const SuccessCase cases[] = {
        {"a 0-byte source empties the logo",
         [](const BootScreenTest& t) {
             WriteFile(t.work() / "EMPTY.BMP", "");
             WriteFile(t.drive_c() / "LOGO.SYS", kOldLogo);
         },
         1,
         "EMPTY.BMP",
         "LOGO.SYS",
         {"LOGO.SYS"}},
        {"a longer old logo leaves no tail",
         [&](const BootScreenTest& t) {
             WriteFile(t.work() / "BIG.BMP", big);
             WriteFile(t.drive_c() / "LOGO.SYS", std::string(300000, 'o'));
         },
         1,
         "BIG.BMP",
         "LOGO.SYS",
         {"LOGO.SYS"}},
        {"a missing logo is created",
         [](const BootScreenTest& t) { WriteFile(t.work() / "A.BMP", "BM a"); },
         1,
         "A.BMP",
         "LOGO.SYS",
         {"LOGO.SYS"}},
        {"an existing lower-case logo.sys is the one replaced",
         [](const BootScreenTest& t) {
             WriteFile(t.work() / "A.BMP", "BM a");
             WriteFile(t.drive_c() / "logo.sys", kOldLogo);
         },
         1,
         "A.BMP",
         "logo.sys",
         {"logo.sys"}},
        {"a linked logo replaces the link's target and keeps the link",
         [](const BootScreenTest& t) {
             WriteFile(t.work() / "A.BMP", "BM a");
             WriteFile(t.drive_c() / "pictures" / "boot.sys", kOldLogo);
             fs::create_symlink("pictures/boot.sys", t.drive_c() / "LOGO.SYS");
         },
         1,
         "A.BMP",
         fs::path("pictures") / "boot.sys",
         {"LOGO.SYS", "pictures"}},
        {"spaces, non-ASCII bytes and a leading dot",
         [](const BootScreenTest& t) {
             WriteFile(t.work() / ".my caf\xC3\xA9 pic.bmp", "BM odd name");
             WriteFile(t.drive_c() / "LOGO.SYS", kOldLogo);
         },
         1,
         ".my caf\xC3\xA9 pic.bmp",
         "LOGO.SYS",
         {"LOGO.SYS"}},
        {"a count above the files present takes the last (here the only)",
         [](const BootScreenTest& t) { WriteFile(t.work() / "ONLY.BMP", "BM only"); },
         3,
         "ONLY.BMP",
         "LOGO.SYS",
         {"LOGO.SYS"}},
        {"a negative count takes the first match",
         [](const BootScreenTest& t) { WriteFile(t.work() / "ONLY.BMP", "BM only"); },
         -2,
         "ONLY.BMP",
         "LOGO.SYS",
         {"LOGO.SYS"}},
    };
    for (const SuccessCase& c : cases) {
        SCOPED_TRACE(c.why);
        Clear(drive_c());
        Clear(work());
        c.setup(*this);
        const std::string source = ReadFile(work() / c.picked);

        EXPECT_EQ(Outcome(c.count), "ok: " + kStatusPrefix + c.picked);
        EXPECT_EQ(ReadFile(drive_c() / c.written), source);
        EXPECT_EQ(Entries(drive_c()), c.drive_entries);
        EXPECT_EQ(ReadFile(work() / c.picked), source) << "the source is left alone";
    }
}

struct FailureCase {
    const char* why;
    // Sets the scene; what it gives is kept alive during the step.
    std::function<std::shared_ptr<void>(const BootScreenTest&)> setup;
    actions::internal::BootScreenHooks hooks;
    std::string outcome;
};

TEST_F(BootScreenTest, FailuresLeaveTheOldLogoAndNoTemporaryFile) {
    const FailureCase cases[] = {
        {"missing source (a link to nothing)",
         [](const BootScreenTest& t) {
             fs::create_symlink("NOWHERE.BMP", t.work() / "SUNSET.BMP");
             return nullptr;
         },
         {},
         "EFOpenError: Cannot open file SUNSET.BMP"},
        {"a directory picked",
         [](const BootScreenTest& t) {
             fs::create_directory(t.work() / "OLD.BMP");
             return nullptr;
         },
         {},
         "EFOpenError: Cannot open file OLD.BMP"},
        {"a source locked by another program",
         [](const BootScreenTest& t) {
             WriteFile(t.work() / "LOCKED.BMP", "BM");
             return std::make_shared<HeldLock>(t.work() / "LOCKED.BMP");
         },
         {},
         "EFOpenError: Cannot open file LOCKED.BMP"},
        {"no match: the empty name",
         [](const BootScreenTest& t) {
             WriteFile(t.work() / "README.TXT", "not a picture");
             return nullptr;
         },
         {},
         "EFOpenError: Cannot open file "},
        {"drive C's folder missing",
         [](const BootScreenTest& t) {
             WriteFile(t.work() / "A.BMP", "BM");
             return std::make_shared<ScopedEnv>("TESSARY_DRIVE_C",
                                                (t.root() / "no_such_drive").string());
         },
         {},
         "EFCreateError: Cannot create file C:\\LOGO.SYS"},
        {"a read-only logo",
         [](const BootScreenTest& t) {
             WriteFile(t.work() / "A.BMP", "BM");
             fs::permissions(t.drive_c() / "LOGO.SYS",
                             fs::perms::owner_read | fs::perms::group_read);
             return nullptr;
         },
         {},
         "EFCreateError: Cannot create file C:\\LOGO.SYS"},
        {"a logo locked by another program",
         [](const BootScreenTest& t) {
             WriteFile(t.work() / "A.BMP", "BM");
             return std::make_shared<HeldLock>(t.drive_c() / "LOGO.SYS");
         },
         {},
         "EFCreateError: Cannot create file C:\\LOGO.SYS"},
        {"a logo that is a directory",
         [](const BootScreenTest& t) {
             WriteFile(t.work() / "A.BMP", "BM");
             fs::remove(t.drive_c() / "LOGO.SYS");
             fs::create_directory(t.drive_c() / "LOGO.SYS");
             return nullptr;
         },
         {},
         "EFCreateError: Cannot create file C:\\LOGO.SYS"},
        {"a source that shrinks during the copy",
         [](const BootScreenTest& t) {
             WriteFile(t.work() / "A.BMP", Pattern(200000));
             return nullptr;
         },
         {[this] { fs::resize_file(work() / "A.BMP", 1000); }, {}},
         "EReadError: Stream read error"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.why);
        Clear(drive_c());
        Clear(work());
        WriteFile(drive_c() / "LOGO.SYS", kOldLogo);
        const std::shared_ptr<void> scene = c.setup(*this);
        const std::set<std::string> drive_before = Entries(drive_c());

        EXPECT_EQ(Outcome(1, c.hooks), c.outcome);
        EXPECT_EQ(Entries(drive_c()), drive_before);
        if (fs::is_regular_file(drive_c() / "LOGO.SYS")) {
            EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), kOldLogo);
        }
    }
}

// A file size limit stands in for a full disk. The program ignores SIGXFSZ,
// so the limit reaches the copy as a failed write.
TEST_F(BootScreenTest, FullDiskIsAWriteErrorAndKeepsTheOldLogo) {
    WriteFile(work() / "A.BMP", Pattern(150000));
    WriteFile(drive_c() / "LOGO.SYS", kOldLogo);
    const int code = RunInChild([] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{40000, 40000};
        setrlimit(RLIMIT_FSIZE, &limit);
        return Outcome(1) == "EWriteError: Stream write error" ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), kOldLogo);
    EXPECT_EQ(Entries(drive_c()), std::set<std::string>{"LOGO.SYS"});
}

enum class KillPoint { kCopying, kBeforeCommit };

// Starts the step on a large picture in a child and kills it at `point`.
void KillStepAt(KillPoint point) {
    int ready[2];
    if (pipe(ready) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        auto signal_parent = [&] {
            if (write(ready[1], "k", 1) != 1) {
                _exit(1);
            }
        };
        actions::internal::BootScreenHooks hooks;
        if (point == KillPoint::kCopying) {
            hooks.before_copy = signal_parent;  // the copy goes on meanwhile
        } else {
            hooks.before_commit = [&] {
                signal_parent();
                for (;;) {
                    pause();
                }
            };
        }
        Outcome(1, hooks);
        _exit(0);
    }
    close(ready[1]);
    char signal_byte = 0;
    const bool reached = read(ready[0], &signal_byte, 1) == 1;
    kill(pid, SIGKILL);
    close(ready[0]);
    waitpid(pid, nullptr, 0);
    if (!reached) {
        throw std::runtime_error("the step failed before the kill point");
    }
}

TEST_F(BootScreenTest, KilledCopyLeavesAWholeLogoAndNoTemporaryFile) {
    constexpr std::size_t kPictureBytes = 64u << 20;
    {
        const std::string block = Pattern(1 << 20);
        std::ofstream out(work() / "HUGE.BMP", std::ios::binary);
        for (std::size_t written = 0; written < kPictureBytes; written += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    WriteFile(drive_c() / "LOGO.SYS", kOldLogo);

    KillStepAt(KillPoint::kBeforeCommit);
    EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), kOldLogo);
    EXPECT_EQ(Entries(drive_c()), std::set<std::string>{"LOGO.SYS"});

    // Killed while copying: the kill may land before or (on a fast machine)
    // after the picture is put in place, but never leaves part of it.
    KillStepAt(KillPoint::kCopying);
    const auto size_after = fs::file_size(drive_c() / "LOGO.SYS");
    EXPECT_TRUE(size_after == kOldLogo.size() || size_after == kPictureBytes) << size_after;
    if (size_after == kOldLogo.size()) {
        EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), kOldLogo);
    }
    EXPECT_EQ(Entries(drive_c()), std::set<std::string>{"LOGO.SYS"});
}

}  // namespace
