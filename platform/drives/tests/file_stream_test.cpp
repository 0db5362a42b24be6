// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "file_fixtures.h"
#include "file_stream_seams.h"
#include "lock_fixtures.h"
#include "platform/exceptions.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::FileMode;
using platform::TFileStream;
using test_support::Entries;
using test_support::HeldLock;
using test_support::LockHeldByChild;
using test_support::LockKind;
using test_support::Pattern;
using test_support::ReadFile;
using test_support::RunInChild;
using test_support::ScopedEnv;
using test_support::ScopedWorkingDir;
using test_support::TempDir;
using test_support::WriteFile;

// What a call raised, as "<class>: <message>", or "no exception".
std::string Outcome(const std::function<void()>& call) {
    return test_support::StreamOutcome([&call] {
        call();
        return std::string("no exception");
    });
}

class FileStreamTest : public ::testing::Test, protected test_support::DriveCAndWorkDir {
protected:
    ~FileStreamTest() override { platform::internal::UseNamedTemporaryFilesOnly(false); }

    // Replaces `dos_name` with `bytes` through a create-mode stream.
    void Replace(const std::string& dos_name, const std::string& bytes) {
        TFileStream stream(dos_name, FileMode::CreateReplacing);
        stream.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        stream.Commit();
    }
};

TEST_F(FileStreamTest, OpenReadFindsTheFileWithoutRegardToCaseAndReadsIt) {
    WriteFile(work() / "Sunset.bmp", "BM-sunset");
    TFileStream stream("SUNSET.BMP", FileMode::OpenReadExclusive);
    EXPECT_EQ(stream.Size(), 9);
    std::string bytes(9, '?');
    stream.ReadBuffer(bytes.data(), 9);
    EXPECT_EQ(bytes, "BM-sunset");
    char more = '?';
    EXPECT_EQ(Outcome([&] { stream.ReadBuffer(&more, 1); }), "EReadError: Stream read error");
}

TEST_F(FileStreamTest, OpenReadFailures) {
    WriteFile(work() / "LOCKED.BMP", "BM");
    WriteFile(work() / "TAKEN.BMP", "BM");
    fs::create_directory(work() / "OLD.BMP");
    fs::create_symlink("NOWHERE.BMP", work() / "GONE.BMP");
    ASSERT_EQ(mkfifo((work() / "PIPE.BMP").c_str(), 0644), 0);
    const HeldLock other_program(work() / "LOCKED.BMP");
    const TFileStream first_opener("TAKEN.BMP", FileMode::OpenReadExclusive);

    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"MISSING.BMP", "missing"},
        {"OLD.BMP", "a directory"},
        {"LOCKED.BMP", "locked by another program"},
        {"TAKEN.BMP", "opened by another stream"},
        {"GONE.BMP", "a link to nothing"},
        {"PIPE.BMP", "a FIFO, which must not block"},
        {"", "the empty name"},
        {"Q:\\SUNSET.BMP", "an unmapped drive"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Outcome([&] { TFileStream stream(c.name, FileMode::OpenReadExclusive); }),
                  std::string("EFOpenError: Cannot open file ") + c.name)
            << c.why;
    }
}

TEST_F(FileStreamTest, ReplacementAppearsOnlyOnCommit) {
    WriteFile(drive_c() / "LOGO.SYS", "old logo, longer than the new one");
    {
        TFileStream stream("C:\\LOGO.SYS", FileMode::CreateReplacing);
        stream.WriteBuffer("new", 3);
        EXPECT_EQ(stream.Size(), 3);
        EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), "old logo, longer than the new one");
        stream.Commit();
        EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), "new");
        EXPECT_EQ(Outcome([&] { stream.WriteBuffer("x", 1); }), "EWriteError: Stream write error");
    }
    EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), "new");
    EXPECT_EQ(Entries(drive_c()), std::set<std::string>{"LOGO.SYS"});
}

TEST_F(FileStreamTest, ReleaseWithoutCommitLeavesTheOldFileAndNoTemporary) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "anonymous temporary");
        platform::internal::UseNamedTemporaryFilesOnly(named);
        WriteFile(drive_c() / "LOGO.SYS", "old");
        {
            TFileStream stream("C:\\LOGO.SYS", FileMode::CreateReplacing);
            stream.WriteBuffer("half a new picture", 18);
        }
        EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), "old");
        EXPECT_EQ(Entries(drive_c()), std::set<std::string>{"LOGO.SYS"});
    }
}

TEST_F(FileStreamTest, CreatesAMissingFileAndKeepsPermissionBitsOfAnOldOne) {
    Replace("C:\\NEW.SYS", "fresh");
    EXPECT_EQ(ReadFile(drive_c() / "NEW.SYS"), "fresh");

    WriteFile(drive_c() / "LOGO.SYS", "old");
    fs::permissions(drive_c() / "LOGO.SYS",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    Replace("C:\\LOGO.SYS", "new");
    EXPECT_EQ(fs::status(drive_c() / "LOGO.SYS").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FileStreamTest, ExistingNameInAnotherCaseIsReplacedNotJoined) {
    WriteFile(drive_c() / "logo.sys", "old");
    Replace("C:\\LOGO.SYS", "new");
    EXPECT_EQ(Entries(drive_c()), std::set<std::string>{"logo.sys"});
    EXPECT_EQ(ReadFile(drive_c() / "logo.sys"), "new");
}

TEST_F(FileStreamTest, SymbolicLinksAreFollowedAndKept) {
    fs::create_directories(drive_c() / "real");
    WriteFile(drive_c() / "real" / "TARGET.SYS", "old target");
    // LOGO.SYS -> HOP.SYS -> real/TARGET.SYS, relative links both.
    fs::create_symlink("real/TARGET.SYS", drive_c() / "HOP.SYS");
    fs::create_symlink("HOP.SYS", drive_c() / "LOGO.SYS");
    Replace("C:\\LOGO.SYS", "new");
    EXPECT_TRUE(fs::is_symlink(drive_c() / "LOGO.SYS"));
    EXPECT_TRUE(fs::is_symlink(drive_c() / "HOP.SYS"));
    EXPECT_EQ(ReadFile(drive_c() / "real" / "TARGET.SYS"), "new");
    EXPECT_EQ(Entries(drive_c() / "real"), std::set<std::string>{"TARGET.SYS"});
}

TEST_F(FileStreamTest, DanglingLinkCreatesItsTarget) {
    fs::create_directories(work() / "pictures");
    fs::create_symlink(work() / "pictures" / "boot.sys", drive_c() / "LOGO.SYS");
    Replace("C:\\LOGO.SYS", "new");
    EXPECT_TRUE(fs::is_symlink(drive_c() / "LOGO.SYS"));
    EXPECT_EQ(ReadFile(work() / "pictures" / "boot.sys"), "new");
}

TEST_F(FileStreamTest, CreateFailuresLeaveTheOldFile) {
    const std::string old_bytes = "old logo";
    const struct {
        const char* why;
        std::function<void()> setup;
        const char* dos_name;
    } cases[] = {
        {"read-only file (no write bit, even for root)",
         [&] {
             WriteFile(drive_c() / "LOGO.SYS", old_bytes);
             fs::permissions(drive_c() / "LOGO.SYS", fs::perms::owner_read);
         },
         "C:\\LOGO.SYS"},
        {"a directory", [&] { fs::create_directory(drive_c() / "LOGO.SYS"); }, "C:\\LOGO.SYS"},
        {"a FIFO", [&] { mkfifo((drive_c() / "LOGO.SYS").c_str(), 0666); }, "C:\\LOGO.SYS"},
        {"a link to a missing folder",
         [&] { fs::create_symlink("missing/LOGO.SYS", drive_c() / "LOGO.SYS"); }, "C:\\LOGO.SYS"},
        {"a loop of links",
         [&] {
             fs::create_symlink("LOOP.SYS", drive_c() / "LOGO.SYS");
             fs::create_symlink("LOGO.SYS", drive_c() / "LOOP.SYS");
         },
         "C:\\LOGO.SYS"},
        {"a missing folder", [] {}, "C:\\WINDOWS\\LOGO.SYS"},
        {"an unmapped drive", [] {}, "Q:\\LOGO.SYS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(drive_c());
        fs::create_directories(drive_c());
        c.setup();
        const std::set<std::string> before = Entries(drive_c());
        EXPECT_EQ(Outcome([&] { TFileStream stream(c.dos_name, FileMode::CreateReplacing); }),
                  std::string("EFCreateError: Cannot create file ") + c.dos_name);
        EXPECT_EQ(Entries(drive_c()), before);
        if (fs::is_regular_file(fs::symlink_status(drive_c() / "LOGO.SYS"))) {
            EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), old_bytes);
        }
    }
}

TEST_F(FileStreamTest, LockedTargetCannotBeCreated) {
    WriteFile(drive_c() / "LOGO.SYS", "old");
    {
        const HeldLock other_program(drive_c() / "LOGO.SYS");
        EXPECT_EQ(Outcome([] { TFileStream stream("C:\\LOGO.SYS", FileMode::CreateReplacing); }),
                  "EFCreateError: Cannot create file C:\\LOGO.SYS");
    }
    const TFileStream first_writer("C:\\LOGO.SYS", FileMode::CreateReplacing);
    EXPECT_EQ(Outcome([] { TFileStream stream("C:\\LOGO.SYS", FileMode::CreateReplacing); }),
              "EFCreateError: Cannot create file C:\\LOGO.SYS");
}

TEST_F(FileStreamTest, CheckReplacingWritesNothingAndAgreesWithTheStream) {
    using platform::ReplaceCheck;
    const struct {
        const char* why;
        std::function<void()> setup;
        const char* dos_name;
        ReplaceCheck expected;
    } cases[] = {
        {"an existing file", [&] { WriteFile(drive_c() / "LOGO.SYS", "old"); }, "C:\\LOGO.SYS",
         ReplaceCheck::kReplaceable},
        {"no file yet", [] {}, "C:\\LOGO.SYS", ReplaceCheck::kReplaceable},
        {"read-only file",
         [&] {
             WriteFile(drive_c() / "LOGO.SYS", "old");
             fs::permissions(drive_c() / "LOGO.SYS", fs::perms::owner_read);
         },
         "C:\\LOGO.SYS", ReplaceCheck::kReadOnly},
        {"a directory", [&] { fs::create_directory(drive_c() / "LOGO.SYS"); }, "C:\\LOGO.SYS",
         ReplaceCheck::kNotARegularFile},
        {"a FIFO", [&] { mkfifo((drive_c() / "LOGO.SYS").c_str(), 0666); }, "C:\\LOGO.SYS",
         ReplaceCheck::kNotARegularFile},
        {"a loop of links",
         [&] {
             fs::create_symlink("LOOP.SYS", drive_c() / "LOGO.SYS");
             fs::create_symlink("LOGO.SYS", drive_c() / "LOOP.SYS");
         },
         "C:\\LOGO.SYS", ReplaceCheck::kNoHostFile},
        {"a missing folder", [] {}, "C:\\WINDOWS\\LOGO.SYS", ReplaceCheck::kFolderMissing},
        {"an unmapped drive", [] {}, "Q:\\LOGO.SYS", ReplaceCheck::kNoHostFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(drive_c());
        fs::create_directories(drive_c());
        c.setup();
        const std::set<std::string> before = Entries(drive_c());
        EXPECT_EQ(TFileStream::CheckReplacing(c.dos_name), c.expected);
        EXPECT_EQ(Entries(drive_c()), before);
        const std::string stream_outcome =
            Outcome([&] { TFileStream stream(c.dos_name, FileMode::CreateReplacing); });
        EXPECT_EQ(stream_outcome == "no exception", c.expected == ReplaceCheck::kReplaceable)
            << stream_outcome;
    }

    WriteFile(drive_c() / "LOGO.SYS", "old");
    const HeldLock other_program(drive_c() / "LOGO.SYS");
    EXPECT_EQ(TFileStream::CheckReplacing("C:\\LOGO.SYS"), ReplaceCheck::kLocked);
}

struct LockKindCase {
    LockKind kind;
    bool shares_with_a_reader;  // may be taken while a read stream is open
};

const LockKindCase kLockKinds[] = {
    {LockKind::kFlockExclusive, false}, {LockKind::kFlockShared, false},
    {LockKind::kPosixWrite, false},     {LockKind::kPosixRead, true},
    {LockKind::kLockf, false},          {LockKind::kOfdWrite, false},
    {LockKind::kOfdRead, true},
};

TEST_F(FileStreamTest, LockOfAnyKindHeldByAnotherProgramKeepsBothModesOut) {
    WriteFile(work() / "PIC.BMP", "BM");
    WriteFile(drive_c() / "LOGO.SYS", "old");
    for (const LockKindCase& c : kLockKinds) {
        SCOPED_TRACE(test_support::LockKindName(c.kind));
        {
            const LockHeldByChild other_program(work() / "PIC.BMP", c.kind);
            EXPECT_EQ(Outcome([] { TFileStream stream("PIC.BMP", FileMode::OpenReadExclusive); }),
                      "EFOpenError: Cannot open file PIC.BMP");
        }
        {
            const LockHeldByChild other_program(drive_c() / "LOGO.SYS", c.kind);
            EXPECT_EQ(
                Outcome([] { TFileStream stream("C:\\LOGO.SYS", FileMode::CreateReplacing); }),
                "EFCreateError: Cannot create file C:\\LOGO.SYS");
        }
        EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), "old");
    }
    EXPECT_EQ(Outcome([] { TFileStream stream("PIC.BMP", FileMode::OpenReadExclusive); }),
              "no exception");
    EXPECT_EQ(Outcome([this] { Replace("C:\\LOGO.SYS", "new"); }), "no exception");
}

TEST_F(FileStreamTest, OpenStreamsAreSeenAsLockedByEveryKindOfLocker) {
    WriteFile(work() / "PIC.BMP", "BM");
    WriteFile(drive_c() / "LOGO.SYS", "old");
    const TFileStream source("PIC.BMP", FileMode::OpenReadExclusive);
    const TFileStream target("C:\\LOGO.SYS", FileMode::CreateReplacing);
    for (const LockKindCase& c : kLockKinds) {
        SCOPED_TRACE(test_support::LockKindName(c.kind));
        EXPECT_EQ(test_support::ChildCanLock(work() / "PIC.BMP", c.kind), c.shares_with_a_reader);
        EXPECT_FALSE(test_support::ChildCanLock(drive_c() / "LOGO.SYS", c.kind));
    }
}

TEST_F(FileStreamTest, DriveThatIsNotAFolderCannotBeCreatedOn) {
    WriteFile(work() / "not_a_folder", "x");
    const ScopedEnv drive("TESSARY_DRIVE_C", (work() / "not_a_folder").string());
    EXPECT_EQ(Outcome([] { TFileStream stream("C:\\LOGO.SYS", FileMode::CreateReplacing); }),
              "EFCreateError: Cannot create file C:\\LOGO.SYS");
}

// Sources on the drive's own file system (kernel copy) and on another one
// (tmpfs, where the copy falls back to reads and writes).
class CopyTest : public FileStreamTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            struct stat shm {};
            struct stat tmp {};
            if (stat("/dev/shm", &shm) != 0 || stat(drive_c().c_str(), &tmp) != 0 ||
                shm.st_dev == tmp.st_dev) {
                GTEST_SKIP() << "no second file system at /dev/shm";
            }
            const ScopedEnv tmpdir("TMPDIR", "/dev/shm");
            other_fs_ = std::make_unique<TempDir>();
            source_dir_ = other_fs_->path();
        } else {
            source_dir_ = work();
        }
    }

    // The source as a DOS path: bare in the working directory, or through
    // drive D mapped to the other file system.
    std::string SourceName() const { return GetParam() ? "D:\\SOURCE.BMP" : "SOURCE.BMP"; }

    std::unique_ptr<TempDir> other_fs_;
    fs::path source_dir_;
};

TEST_P(CopyTest, CopiesTheWholeSourceFromItsStart) {
    const ScopedEnv drive_d("TESSARY_DRIVE_D", source_dir_.string());
    const std::string bytes = Pattern(3 * 1024 * 1024 + 17);
    WriteFile(source_dir_ / "SOURCE.BMP", bytes);
    WriteFile(drive_c() / "LOGO.SYS", std::string(4 * 1024 * 1024, 'o'));
    {
        TFileStream source(SourceName(), FileMode::OpenReadExclusive);
        char skipped[10];
        source.ReadBuffer(skipped, sizeof skipped);
        TFileStream destination("C:\\LOGO.SYS", FileMode::CreateReplacing);
        destination.CopyFrom(source, source.Size());
        destination.Commit();
    }
    EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), bytes);
}

TEST_P(CopyTest, SourceShorterThanAskedIsAReadError) {
    const ScopedEnv drive_d("TESSARY_DRIVE_D", source_dir_.string());
    WriteFile(source_dir_ / "SOURCE.BMP", Pattern(2 * 1024 * 1024));
    WriteFile(drive_c() / "LOGO.SYS", "old");
    {
        TFileStream source(SourceName(), FileMode::OpenReadExclusive);
        const std::int64_t size = source.Size();
        fs::resize_file(source_dir_ / "SOURCE.BMP", 1024 * 1024 + 5);
        TFileStream destination("C:\\LOGO.SYS", FileMode::CreateReplacing);
        EXPECT_EQ(Outcome([&] { destination.CopyFrom(source, size); }),
                  "EReadError: Stream read error");
    }
    EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), "old");
    EXPECT_EQ(Entries(drive_c()), std::set<std::string>{"LOGO.SYS"});
}

// A file size limit stands in for a full disk: writes stop part-way.
TEST_P(CopyTest, DestinationThatCannotGrowIsAWriteError) {
    const ScopedEnv drive_d("TESSARY_DRIVE_D", source_dir_.string());
    WriteFile(source_dir_ / "SOURCE.BMP", Pattern(150000));
    WriteFile(drive_c() / "LOGO.SYS", "old");
    const int code = RunInChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{40000, 40000};
        setrlimit(RLIMIT_FSIZE, &limit);
        TFileStream source(SourceName(), FileMode::OpenReadExclusive);
        TFileStream destination("C:\\LOGO.SYS", FileMode::CreateReplacing);
        const std::string outcome = Outcome([&] { destination.CopyFrom(source, source.Size()); });
        return outcome == "EWriteError: Stream write error" ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), "old");
    EXPECT_EQ(Entries(drive_c()), std::set<std::string>{"LOGO.SYS"});
}

INSTANTIATE_TEST_SUITE_P(SourceFileSystem, CopyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "OtherFileSystem" : "SameFileSystem";
                         });

// A writer killed part-way: the old file stays whole. Gives what the drive
// folder held while the writer was stopped.
std::set<std::string> KillWriterPartWay(const fs::path& drive_c, bool named) {
    int ready[2];
    if (pipe(ready) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        platform::internal::UseNamedTemporaryFilesOnly(named);
        try {
            TFileStream stream("C:\\LOGO.SYS", FileMode::CreateReplacing);
            const std::string half = Pattern(512 * 1024);
            stream.WriteBuffer(half.data(), static_cast<std::int64_t>(half.size()));
            if (write(ready[1], "w", 1) != 1) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        } catch (...) {
            _exit(1);
        }
    }
    close(ready[1]);
    char signal_byte = 0;
    const bool written = read(ready[0], &signal_byte, 1) == 1;
    close(ready[0]);
    std::set<std::string> during = Entries(drive_c);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!written) {
        throw std::runtime_error("the writer failed before writing");
    }
    return during;
}

TEST_F(FileStreamTest, KilledWriterLeavesTheOldFileAndNothingElse) {
    WriteFile(drive_c() / "LOGO.SYS", "old");
    EXPECT_EQ(KillWriterPartWay(drive_c(), false), std::set<std::string>{"LOGO.SYS"});
    EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), "old");
    EXPECT_EQ(Entries(drive_c()), std::set<std::string>{"LOGO.SYS"});
}

// Where only named temporary files are possible, a killed writer leaves one;
// the next replacement removes it, but never one a live stream is writing.
TEST_F(FileStreamTest, LeftoverNamedTemporaryGoesWithTheNextReplacement) {
    WriteFile(drive_c() / "LOGO.SYS", "old");
    EXPECT_EQ(KillWriterPartWay(drive_c(), true).size(), 2u);
    EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), "old");
    EXPECT_EQ(Entries(drive_c()).size(), 2u) << "the killed writer's file is left";

    platform::internal::UseNamedTemporaryFilesOnly(true);
    TFileStream live("C:\\OTHER.SYS", FileMode::CreateReplacing);
    live.WriteBuffer("other", 5);
    TFileStream live_same_target("C:\\NEW.SYS", FileMode::CreateReplacing);
    live_same_target.WriteBuffer("first", 5);
    Replace("C:\\NEW.SYS", "second");
    Replace("C:\\LOGO.SYS", "new");

    EXPECT_EQ(ReadFile(drive_c() / "LOGO.SYS"), "new");
    EXPECT_EQ(Entries(drive_c()).size(), 4u) << "LOGO.SYS, NEW.SYS and the two live files";
    live.Commit();
    live_same_target.Commit();
    EXPECT_EQ(Entries(drive_c()), (std::set<std::string>{"LOGO.SYS", "NEW.SYS", "OTHER.SYS"}));
    EXPECT_EQ(ReadFile(drive_c() / "NEW.SYS"), "first");
    EXPECT_EQ(ReadFile(drive_c() / "OTHER.SYS"), "other");
}

}  // namespace
