// SPDX-License-Identifier: GPL-3.0-or-later
// Drive C as a disk image: made by mkfs.fat and filled by mcopy, read back by
// mtype and checked by fsck.fat, tools nobody here wrote. Everything the
// program reads and writes goes through the public calls, as the program's
// own steps do.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "disk_containers.h"
#include "disk_image/disk_image.h"
#include "drive_release.h"
#include "fat_images.h"
#include "file_fixtures.h"
#include "intent_log.h"
#include "platform/dos_path.h"
#include "platform/file_stream.h"
#include "platform/find_file.h"
#include "platform/profile.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::FileMode;
using platform::ReplaceCheck;
using platform::TFileStream;
using test_support::FsckFindings;
using test_support::Mcopy;
using test_support::Mmd;
using test_support::Mtype;
using test_support::MustRun;
using test_support::Noise;
using test_support::QemuImgCheckFindings;
using test_support::QemuImgConvert;
using test_support::QemuNbdServing;
using test_support::Quote;
using test_support::ScopedEnv;
using test_support::ServesForWriting;
using test_support::Slurp;
using test_support::StreamOutcome;
using test_support::TempDir;
using test_support::WriteFile;

class ImageDriveTest : public ::testing::Test {
public:  // for the table rows' set-up steps
    // A FAT16 volume (FAT12 with a 16-entry root folder when `tiny_root`).
    void MakeImage(const std::string& mkfs_options = "-F 16", std::uint64_t size_mib = 16) {
        MustRun("truncate -s " + std::to_string(size_mib) + "M " + Quote(image_) + " && mkfs.fat " +
                mkfs_options + " " + Quote(image_));
        Mmd(image_, 0, "::WINDOWS");
        Mmd(image_, 0, "::TESSARY");
        Put("[Tessary]\r\nMainPath=C:\\TESSARY\\\r\n", "::WINDOWS/WIN.INI");
        Put("[General]\r\nNumPics=1\r\n", "::TESSARY/TESSARY.INI");
        Put(picture_, "::TESSARY/Sunset Picture.bmp");
        Put("MThd", "::TESSARY/vienna waltz.midi");
    }

    void Put(const std::string& bytes, const std::string& dos_path) {
        const fs::path host = dir_ / "put";
        WriteFile(host, bytes);
        Mcopy(image_, 0, host, dos_path);
    }

    // Copies a picture over C:\LOGO.SYS the way the boot screen step does.
    std::string ReplaceLogo(const std::string& source_name = "Sunset Picture.bmp") {
        return StreamOutcome([&] {
            TFileStream source(source_name, FileMode::OpenReadExclusive);
            TFileStream destination("C:\\LOGO.SYS", FileMode::CreateReplacing);
            destination.CopyFrom(source, source.Size());
            destination.Commit();
            return std::string("copied");
        });
    }

    TempDir dir_;
    fs::path image_ = dir_ / "win95.img";
    std::string picture_ = Noise(300000, 7);
    std::optional<test_support::HeldLock> held_;
    ScopedEnv drive_c_{"TESSARY_DRIVE_C", image_.string()};
    ScopedEnv drive_z_{"TESSARY_DRIVE_Z", std::nullopt};
    ScopedEnv state_home_{"XDG_STATE_HOME", (dir_ / "state").string()};
    struct Restore {
        ~Restore() { platform::ForgetCurrentDirectory(); }
    } restore_;
};

TEST_F(ImageDriveTest, ReadsSettingsPicturesAndTunesInsideTheImage) {
    MakeImage();
    ASSERT_TRUE(platform::SetCurrentDirectoryA("C:\\TESSARY"));

    char text[64];
    platform::GetProfileStringA("Tessary", "MainPath", "", text, sizeof text);
    EXPECT_STREQ(text, "C:\\TESSARY\\");
    platform::GetPrivateProfileStringA("general", "numpics", "", text, sizeof text,
                                       "c:\\tessary\\tessary.ini");
    EXPECT_STREQ(text, "1");

    // "*.MID" finds the long-named tune by the short name mcopy stored.
    platform::WIN32_FIND_DATAA data;
    platform::FindHandle handle = platform::FindFirstFileA("*.MID", &data);
    ASSERT_NE(handle, platform::INVALID_FIND_HANDLE);
    EXPECT_STREQ(data.cFileName, "vienna waltz.midi");
    EXPECT_STREQ(data.cAlternateFileName, "VIENNA~1.MID");
    EXPECT_FALSE(platform::FindNextFileA(handle, &data));
    platform::FindClose(handle);
    handle = platform::FindFirstFileA("C:\\TESSARY\\*.bmp", &data);
    ASSERT_NE(handle, platform::INVALID_FIND_HANDLE);
    EXPECT_STREQ(data.cFileName, "Sunset Picture.bmp");
    platform::FindClose(handle);

    TFileStream picture("sunset picture.BMP", FileMode::OpenReadExclusive);
    std::string bytes(static_cast<std::size_t>(picture.Size()), '\0');
    picture.ReadBuffer(bytes.data(), picture.Size());
    EXPECT_TRUE(bytes == picture_);
    // No host path leads into an image.
    EXPECT_FALSE(platform::ResolveDosPath("C:\\WINDOWS\\WIN.INI").has_value());
}

TEST_F(ImageDriveTest, ReplacesLogoSysWholeAndFsckFindsNothing) {
    const struct {
        const char* name;
        std::function<void(ImageDriveTest&)> prepare;
    } cases[] = {
        {"no LOGO.SYS yet", [](ImageDriveTest&) {}},
        {"an old LOGO.SYS", [](ImageDriveTest& t) { t.Put(Noise(500000, 3), "::LOGO.SYS"); }},
        {"a lower-case logo.sys", [](ImageDriveTest& t) { t.Put("old", "::logo.sys"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(image_);
        MakeImage();
        c.prepare(*this);
        ASSERT_TRUE(platform::SetCurrentDirectoryA("C:\\TESSARY"));
        EXPECT_EQ(ReplaceLogo(), "copied");
        EXPECT_TRUE(Mtype(image_, 0, "::LOGO.SYS").output == picture_);
        EXPECT_EQ(FsckFindings(image_), std::vector<std::string>{});
    }
}

// Every refusal leaves the image as it was, byte for byte.
TEST_F(ImageDriveTest, RefusesAndLeavesTheImageAsItWas) {
    const struct {
        const char* name;
        std::function<void(ImageDriveTest&)> prepare;
        const char* outcome;
        const char* on_stderr;  // a part of what standard error says, or ""
    } cases[] = {
        {"a qcow2 image",
         [](ImageDriveTest& t) {
             MustRun("qemu-img create -q -f qcow2 " + Quote(t.image_) + " 16M");
         },
         "EFCreateError: Cannot create file C:\\LOGO.SYS", "tessary: "},
        {"a full FAT12 root folder",
         [](ImageDriveTest& t) {
             t.MakeImage("-F 12 -r 16", 4);
             for (int i = 0; i < 14; ++i) {
                 t.Put("x", "::FILE" + std::to_string(i) + ".TXT");
             }
         },
         "EFCreateError: Cannot create file C:\\LOGO.SYS", ""},
        {"a picture larger than the free space",
         [](ImageDriveTest& t) {
             t.picture_ = Noise(3 << 20, 5);
             t.MakeImage("-F 12", 4);
         },
         "EWriteError: Stream write error", ""},
        {"an image another program holds a lock on (flock)",
         [](ImageDriveTest& t) {
             t.MakeImage();
             t.held_.emplace(t.image_);
         },
         "EFCreateError: Cannot create file C:\\LOGO.SYS", "is locked by another program"},
        {"a read-only image file",
         [](ImageDriveTest& t) {
             t.MakeImage();
             fs::permissions(t.image_, fs::perms::owner_read | fs::perms::group_read);
         },
         "EFCreateError: Cannot create file C:\\LOGO.SYS", "read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(image_);
        c.prepare(*this);
        // The picture comes from the host, as it may while drive C is refused.
        WriteFile(dir_ / "pic.bmp", picture_);
        const std::string before = Slurp(image_);
        testing::internal::CaptureStderr();
        platform::SetCurrentDirectoryA("C:\\TESSARY");
        EXPECT_EQ(ReplaceLogo("Z:" + (dir_ / "pic.bmp").string()), c.outcome);
        const std::string error_text = testing::internal::GetCapturedStderr();
        EXPECT_NE(error_text.find(c.on_stderr), std::string::npos) << error_text;
        // Said once, however often the drive is looked at.
        EXPECT_EQ(error_text.find("tessary: ", error_text.find("tessary: ") + 1), std::string::npos)
            << error_text;
        EXPECT_TRUE(Slurp(image_) == before);
        held_.reset();
        // The claim's locks went with it, though the drive, still mounted,
        // read the image through the claim's opening for its look.
        EXPECT_EQ(test_support::LocksOn(image_), std::vector<std::string>{});
    }
}

// The check of a replacement, asked with the picture's size, and the run's
// own copy agree: what the check finds is what the run then does, case by
// case, and the image stays as it was whenever the run refuses.
TEST_F(ImageDriveTest, TheCheckWithThePicturesSizeAgreesWithTheRun) {
    const auto free_bytes = [](const fs::path& image) {
        return disk_image::DiskImage::Open(image, disk_image::ImageAccess::kReadOnly)
            ->volume()
            .free_bytes();
    };
    // Fills the one cluster of a FAT32 root folder (512-byte clusters: 16
    // slots, cluster 2 right after the FATs).
    const auto fill_fat32_root = [](ImageDriveTest& t) {
        for (int i = 0;; ++i) {
            const std::string bytes = Slurp(t.image_);
            const auto le = [&](std::size_t at, int width) {
                std::uint32_t v = 0;
                for (int k = width - 1; k >= 0; --k) {
                    v = (v << 8) |
                        static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(k)]);
                }
                return v;
            };
            const std::size_t root = (le(14, 2) + le(16, 1) * le(36, 4)) * 512;
            int taken = 0;
            for (std::size_t slot = 0; slot < 16; ++slot) {
                taken += bytes[root + slot * 32] != 0 ? 1 : 0;
            }
            if (taken == 16) {
                return;
            }
            t.Put("x", "::F" + std::to_string(i) + ".TXT");
        }
    };
    const struct {
        const char* name;
        std::function<void(ImageDriveTest&)> prepare;
        ReplaceCheck check;
        const char* outcome;
    } cases[] = {
        {"a picture that fills the free space exactly",
         [&](ImageDriveTest& t) {
             t.MakeImage("-F 12", 4);
             t.picture_ = Noise(free_bytes(t.image_), 9);
         },
         ReplaceCheck::kReplaceable, "copied"},
        {"free space one cluster short",
         [&](ImageDriveTest& t) {
             t.MakeImage("-F 12", 4);
             t.picture_ = Noise(free_bytes(t.image_) + 1, 9);
         },
         ReplaceCheck::kNoRoom, "EWriteError: Stream write error"},
        {"a full FAT12 root folder",
         [](ImageDriveTest& t) {
             t.MakeImage("-F 12 -r 16", 4);
             for (int i = 0; i < 14; ++i) {
                 t.Put("x", "::FILE" + std::to_string(i) + ".TXT");
             }
         },
         ReplaceCheck::kFolderFull, "EFCreateError: Cannot create file C:\\LOGO.SYS"},
        {"a full FAT32 root folder, which grows",
         [&](ImageDriveTest& t) {
             t.MakeImage("-F 32 -s 1", 40);
             fill_fat32_root(t);
         },
         ReplaceCheck::kReplaceable, "copied"},
        {"a read-only LOGO.SYS",
         [](ImageDriveTest& t) {
             t.MakeImage();
             t.Put("old", "::LOGO.SYS");
             MustRun(test_support::Mtools("mattrib", t.image_, 0, "+r ::LOGO.SYS"));
         },
         ReplaceCheck::kReadOnly, "EFCreateError: Cannot create file C:\\LOGO.SYS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(image_);
        c.prepare(*this);
        WriteFile(dir_ / "pic.bmp", picture_);
        const std::string before = Slurp(image_);
        testing::internal::CaptureStderr();
        EXPECT_EQ(
            TFileStream::CheckReplacing("C:\\LOGO.SYS", static_cast<std::int64_t>(picture_.size())),
            c.check);
        EXPECT_TRUE(Slurp(image_) == before) << "the check wrote";
        EXPECT_EQ(ReplaceLogo("Z:" + (dir_ / "pic.bmp").string()), c.outcome);
        testing::internal::GetCapturedStderr();
        if (c.check == ReplaceCheck::kReplaceable) {
            EXPECT_TRUE(Mtype(image_, 0, "::LOGO.SYS").output == picture_);
        } else {
            EXPECT_TRUE(Slurp(image_) == before) << "the image changed";
        }
        EXPECT_EQ(FsckFindings(image_), std::vector<std::string>{});
    }
}

// A write leaves a note that the FAT is sound beside its intent record, so
// that the next one need not check the whole FAT again; once another tool
// has written the image the note no longer holds, and the next write
// checks the whole FAT as the first did: damage made since is refused.
TEST_F(ImageDriveTest, ARememberedCheckGivesWayOnceAnotherToolWritesTheImage) {
    // Sets FAT32 entry `cluster` to `value` in both FAT copies.
    const auto set_entry = [](const fs::path& image, std::uint32_t cluster, std::uint32_t value) {
        const std::string bytes = Slurp(image);
        const auto le = [&](std::size_t at, int width) {
            std::uint64_t v = 0;
            for (int k = width - 1; k >= 0; --k) {
                v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(k)]);
            }
            return v;
        };
        const std::string entry{static_cast<char>(value), static_cast<char>(value >> 8),
                                static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
        for (std::uint64_t copy = 0; copy < le(16, 1); ++copy) {
            test_support::Patch(image, (le(14, 2) + copy * le(36, 4)) * le(11, 2) + cluster * 4,
                                entry);
        }
    };
    const auto first_cluster_of = [](const fs::path& image, const std::string& folder,
                                     const std::string& name) {
        return disk_image::DiskImage::Open(image, disk_image::ImageAccess::kReadOnly)
            ->volume()
            .Find({folder}, name)
            ->first_cluster;
    };
    const struct {
        const char* name;
        std::function<void(ImageDriveTest&)> change;
        const char* outcome;
    } cases[] = {
        {"mcopy put another file there", [](ImageDriveTest& t) { t.Put("more", "::MORE.TXT"); },
         "copied"},
        {"a chain was made to run into a free cluster",
         [&](ImageDriveTest& t) {
             // WIN.INI's one cluster leads on to a free one near the end.
             set_entry(t.image_, first_cluster_of(t.image_, "WINDOWS", "WIN.INI"), 66000);
         },
         "EWriteError: Stream write error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(image_);
        fs::remove_all(dir_ / "state");
        MakeImage("-F 32 -s 1", 40);
        WriteFile(dir_ / "pic.bmp", picture_);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(platform::SetCurrentDirectoryA("C:\\TESSARY"));
        EXPECT_EQ(ReplaceLogo("Z:" + (dir_ / "pic.bmp").string()), "copied");
        bool noted = false;
        for (const auto& kept : fs::directory_iterator(dir_ / "state" / "tessary")) {
            noted = noted || kept.path().extension() == ".table";
        }
        EXPECT_TRUE(noted) << "no note of the check kept";
        c.change(*this);
        const std::string before = Slurp(image_);
        picture_ = Noise(picture_.size(), 11);
        WriteFile(dir_ / "pic.bmp", picture_);
        EXPECT_EQ(ReplaceLogo("Z:" + (dir_ / "pic.bmp").string()), c.outcome);
        testing::internal::GetCapturedStderr();
        if (std::string(c.outcome) == "copied") {
            EXPECT_TRUE(Mtype(image_, 0, "::LOGO.SYS").output == picture_);
            EXPECT_EQ(FsckFindings(image_), std::vector<std::string>{});
        } else {
            EXPECT_TRUE(Slurp(image_) == before) << "the image changed";
        }
    }
}

// Writes through to the image file until the `failing_write`th, which fails
// as a crash would end them: nothing after it reaches the file.
class CrashingDevice final : public fat::BlockDevice {
public:
    CrashingDevice(const fs::path& image, int failing_write)
        : inner_(disk_image::OpenImageFile(image, disk_image::ImageAccess::kReadWrite)),
          writes_left_(failing_write) {}
    std::uint64_t size_bytes() const override { return inner_->size_bytes(); }
    bool writable() const override { return true; }
    void Read(std::uint64_t offset_bytes, std::span<std::byte> out) override {
        inner_->Read(offset_bytes, out);
    }
    void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) override {
        if (--writes_left_ <= 0) {
            throw fat::ImageError(fat::ImageError::Reason::kIo, "crash");
        }
        inner_->Write(offset_bytes, data);
    }
    void Flush() override { inner_->Flush(); }

private:
    std::unique_ptr<fat::BlockDevice> inner_;
    int writes_left_;
};

// A replacement cut off part-way (its record kept, as a crash leaves it):
// the check says a repair waits and judges the image as repaired, writing
// nothing; the next run repairs it, writes the picture, and fsck.fat then
// finds nothing.
TEST_F(ImageDriveTest, ACutOffWriteIsRepairedByTheNextRunAndTheCheckSaysSoFirst) {
    MakeImage("-F 32 -s 1", 40);
    Put(Noise(200000, 4), "::LOGO.SYS");
    {
        struct stat status {};
        ASSERT_EQ(stat(image_.c_str(), &status), 0);
        const auto log = platform::drives::OpenIntentLog(status, 0);
        // The data, then the first FAT copy: the second never comes.
        const auto image = disk_image::DiskImage::Open(std::make_unique<CrashingDevice>(image_, 3),
                                                       image_.string());
        image->volume().UseIntentLog(log.get());
        const std::string cut(150000, 'c');
        std::size_t given = 0;
        EXPECT_THROW(image->volume().ReplaceFile(
                         {}, "LOGO.SYS", cut.size(),
                         [&](std::span<std::byte> buffer) {
                             const std::size_t n = std::min(buffer.size(), cut.size() - given);
                             std::memcpy(buffer.data(), cut.data() + given, n);
                             given += n;
                             return n;
                         }),
                     fat::ImageError);
    }
    ASSERT_NE(FsckFindings(image_), std::vector<std::string>{}) << "no damage to repair";
    const std::string before = Slurp(image_);
    WriteFile(dir_ / "pic.bmp", picture_);
    testing::internal::CaptureStderr();
    platform::LeaveImagesAsTheyAre();
    const auto waiting = TFileStream::InterruptedReplacement("C:\\LOGO.SYS");
    ASSERT_TRUE(waiting.has_value());
    EXPECT_NE(waiting->find("the next run undoes it before it reads the image"), std::string::npos)
        << *waiting;
    EXPECT_EQ(
        TFileStream::CheckReplacing("C:\\LOGO.SYS", static_cast<std::int64_t>(picture_.size())),
        ReplaceCheck::kReplaceable);
    EXPECT_TRUE(Slurp(image_) == before) << "the check wrote";
    platform::LeaveImagesAsTheyAre(false);
    platform::drives::DropImageDrives();
    EXPECT_EQ(ReplaceLogo("Z:" + (dir_ / "pic.bmp").string()), "copied");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("tessary: finished a boot picture write that was cut off in " +
                        image_.string() + "\n"),
              std::string::npos)
        << said;
    EXPECT_TRUE(Mtype(image_, 0, "::LOGO.SYS").output == picture_);
    EXPECT_EQ(FsckFindings(image_), std::vector<std::string>{});
    EXPECT_FALSE(TFileStream::InterruptedReplacement("C:\\LOGO.SYS").has_value());
}

// Another Tessary that keeps its turn at the image (here `flock` holds the
// turn file, as a Tessary does while it writes) is waited for, then named
// as such: the write is refused and the image left as it was. Once the
// turn is free the write goes ahead.
TEST_F(ImageDriveTest, AnotherTessaryKeepingItsTurnIsNamedAsSuch) {
    MakeImage();
    struct stat status {};
    ASSERT_EQ(stat(image_.c_str(), &status), 0);
    const auto turn = platform::drives::ImageTurnPath(status);
    ASSERT_TRUE(turn.has_value());
    fs::create_directories(turn->parent_path());
    const fs::path started = dir_ / "started";
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        setpgid(0, 0);
        execlp("flock", "flock", turn->c_str(), "sh", "-c",
               ("touch " + Quote(started) + " && exec sleep 60").c_str(), nullptr);
        _exit(127);
    }
    for (int i = 0; i < 1000 && !fs::exists(started); ++i) {
        usleep(10000);
    }
    const std::string before = Slurp(image_);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(platform::SetCurrentDirectoryA("C:\\TESSARY"));
    EXPECT_EQ(ReplaceLogo(), "EFCreateError: Cannot create file C:\\LOGO.SYS");
    const std::string said = testing::internal::GetCapturedStderr();
    kill(-holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_NE(said.find("tessary: " + image_.string() + " is being written by another Tessary"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("emulator"), std::string::npos) << said;
    EXPECT_TRUE(Slurp(image_) == before);
    EXPECT_EQ(ReplaceLogo(), "copied");
    EXPECT_TRUE(Mtype(image_, 0, "::LOGO.SYS").output == picture_);
}

// What TESSARY_DRIVE_C may name besides a folder or an image: a link is
// followed to what it names; a FIFO, a device or nothing at all is a drive
// on which nothing can be opened or made, and never blocks.
TEST_F(ImageDriveTest, TakesWhatTheMappedPathNames) {
    MakeImage();
    fs::create_directories(dir_ / "folder");
    fs::create_symlink(dir_ / "folder", dir_ / "folder link");
    fs::create_symlink(image_, dir_ / "image link");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    WriteFile(dir_ / "pic.bmp", picture_);
    const std::string source = "Z:" + (dir_ / "pic.bmp").string();
    const struct {
        fs::path mapped;
        const char* outcome;
    } cases[] = {
        {dir_ / "folder link", "copied"},
        {dir_ / "image link", "copied"},
        {dir_ / "fifo", "EFCreateError: Cannot create file C:\\LOGO.SYS"},
        {"/dev/null", "EFCreateError: Cannot create file C:\\LOGO.SYS"},
        {dir_ / "missing", "EFCreateError: Cannot create file C:\\LOGO.SYS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mapped.string());
        const ScopedEnv drive_c("TESSARY_DRIVE_C", c.mapped.string());
        EXPECT_EQ(ReplaceLogo(source), c.outcome);
    }
    EXPECT_TRUE(Slurp(dir_ / "folder" / "LOGO.SYS") == picture_);
    EXPECT_TRUE(Mtype(image_, 0, "::LOGO.SYS").output == picture_);
}

// A raw disk with one MBR partition of `type` at sector 2048 holding a FAT
// volume made by mkfs.fat with `mkfs_options`, of `volume_kib` KiB.
void MakeMbrDisk(const fs::path& disk, int disk_mib, std::uint8_t type, int volume_kib,
                 const std::string& mkfs_options) {
    MustRun("truncate -s " + std::to_string(disk_mib) + "M " + Quote(disk));
    std::string entry(16, '\0');
    entry[4] = static_cast<char>(type);
    const std::uint32_t first = 2048;
    const std::uint32_t count = static_cast<std::uint32_t>(volume_kib) * 2;
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = static_cast<char>(first >> (8 * i));
        entry[12 + i] = static_cast<char>(count >> (8 * i));
    }
    test_support::Patch(disk, 446, entry);
    test_support::Patch(disk, 510, "\x55\xAA");
    MustRun("mkfs.fat --offset 2048 " + mkfs_options + " " + Quote(disk) + " " +
            std::to_string(volume_kib) + " >/dev/null 2>&1");
}

// Whether a qemu-nbd still serves `image` for writing.
bool WriterLeft(const fs::path& image) {
    for (const pid_t pid : QemuNbdServing(image)) {
        if (ServesForWriting(pid)) {
            return true;
        }
    }
    return false;
}

// The same FAT16 and FAT32 disks in every format QEMU serves: the picture
// goes in whole, QEMU finds the container clean, fsck.fat the volume, and
// nothing else in the disk changes.
TEST_F(ImageDriveTest, ReplacesLogoSysInEveryFormatQemuServes) {
    constexpr std::uint64_t kVolumeOffset = 2048 * 512;
    const struct {
        const char* name;
        void (*make)(const fs::path& disk);
    } disks[] = {
        {"FAT16 MBR disk", [](const fs::path& d) { MakeMbrDisk(d, 40, 0x06, 32768, "-F 16"); }},
        {"FAT32 MBR disk",
         [](const fs::path& d) { MakeMbrDisk(d, 40, 0x0C, 36000, "-F 32 -s 1"); }},
    };
    const struct {
        const char* name;
        const char* format_and_options;  // empty: qcow2 over a qcow2 backing file
    } formats[] = {
        {"qcow2", "qcow2"},
        {"qcow2 over a backing file", ""},
        {"VDI", "vdi"},
        {"VMDK monolithicSparse", "vmdk"},
        {"VMDK monolithicFlat", "vmdk -o subformat=monolithicFlat"},
        {"dynamic VHD", "vpc -o subformat=dynamic"},
        {"VHDX", "vhdx"},
    };
    const std::vector<std::pair<std::string, std::string>> others = {
        {"::WINDOWS/WIN.INI", "[Tessary]\r\nMainPath=C:\\TESSARY\\\r\n"},
        {"::TESSARY/TESSARY.INI", "[General]\r\nNumPics=1\r\n"},
        {"::TESSARY/Sunset Picture.bmp", picture_},
        {"::TESSARY/vienna waltz.midi", Noise(40000, 8)},
    };
    for (const auto& disk : disks) {
        const fs::path raw = dir_ / "disk.raw";
        disk.make(raw);
        Mmd(raw, kVolumeOffset, "::WINDOWS");
        Mmd(raw, kVolumeOffset, "::TESSARY");
        for (const auto& [dos_path, bytes] : others) {
            WriteFile(dir_ / "put", bytes);
            Mcopy(raw, kVolumeOffset, dir_ / "put", dos_path);
        }
        WriteFile(dir_ / "put", Noise(500000, 9));
        Mcopy(raw, kVolumeOffset, dir_ / "put", "::LOGO.SYS");
        for (const auto& format : formats) {
            SCOPED_TRACE(std::string(disk.name) + ", " + format.name);
            const TempDir place;
            fs::path image = place / "win95.img";
            std::string base_before;
            if (*format.format_and_options == '\0') {
                QemuImgConvert(raw, place / "base.qcow2", "qcow2");
                image = place / "win95.qcow2";
                test_support::QemuImgOverlay(place / "base.qcow2", image);
                base_before = Slurp(place / "base.qcow2");
            } else {
                QemuImgConvert(raw, image, format.format_and_options);
            }
            const ScopedEnv drive_c("TESSARY_DRIVE_C", image.string());
            ASSERT_TRUE(platform::SetCurrentDirectoryA("C:\\TESSARY"));
            EXPECT_EQ(ReplaceLogo(), "copied");

            EXPECT_FALSE(WriterLeft(image));
            EXPECT_EQ(QemuImgCheckFindings(image), "");
            const fs::path back = place / "back.raw";
            test_support::QemuImgToRaw(image, back);
            EXPECT_TRUE(Mtype(back, kVolumeOffset, "::LOGO.SYS").output == picture_);
            for (const auto& [dos_path, bytes] : others) {
                EXPECT_TRUE(Mtype(back, kVolumeOffset, dos_path).output == bytes) << dos_path;
            }
            const std::string disk_bytes = Slurp(back);
            EXPECT_TRUE(disk_bytes.substr(0, kVolumeOffset) == Slurp(raw).substr(0, kVolumeOffset))
                << "the partition table changed";
            WriteFile(place / "volume.img", disk_bytes.substr(kVolumeOffset));
            EXPECT_EQ(FsckFindings(place / "volume.img"), std::vector<std::string>{});
            if (!base_before.empty()) {
                EXPECT_TRUE(Slurp(place / "base.qcow2") == base_before)
                    << "the backing file changed";
            }
            platform::ForgetCurrentDirectory();
        }
    }
}

// A program that holds `image` open and locks nothing, as 86Box does.
class OpenWithoutLocks {
public:
    explicit OpenWithoutLocks(const fs::path& image) {
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(image.c_str(), O_RDWR);
            static_cast<void>(fd);
            pause();
            _exit(0);
        }
        // The child has the image open once its descriptor shows.
        for (int i = 0; i < 500 && !Holds(image); ++i) {
            usleep(10000);
        }
    }
    ~OpenWithoutLocks() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    OpenWithoutLocks(const OpenWithoutLocks&) = delete;
    OpenWithoutLocks& operator=(const OpenWithoutLocks&) = delete;

private:
    bool Holds(const fs::path& image) const {
        std::error_code error;
        for (const auto& fd :
             fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
            if (fs::equivalent(fd.path(), image, error)) {
                return true;
            }
        }
        return false;
    }
    pid_t pid_ = -1;
};

// Interactive qemu-io, holding the image (locks and all) as a running QEMU
// does, for as long as its input stays open.
class QemuIoHolder {
public:
    QemuIoHolder(const fs::path& image, const char* format) {
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], STDIN_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execlp("qemu-io", "qemu-io", "-f", format, image.c_str(), nullptr);
            _exit(127);
        }
        close(input[0]);
        input_ = input[1];
        for (int i = 0; i < 500 && test_support::LocksOn(image).empty(); ++i) {
            usleep(10000);
        }
    }
    ~QemuIoHolder() {
        close(input_);
        waitpid(pid_, nullptr, 0);
    }
    QemuIoHolder(const QemuIoHolder&) = delete;
    QemuIoHolder& operator=(const QemuIoHolder&) = delete;

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// Each refusal of an image QEMU would serve: the box's message, the reason
// once on standard error, the image byte for byte as it was, no helper left
// writing.
TEST_F(ImageDriveTest, RefusesWhatQemuMustNotWriteAndLeavesTheImage) {
    const fs::path raw = dir_ / "disk.raw";
    MakeImage();
    fs::rename(image_, raw);
    const struct {
        const char* name;
        std::function<void(const fs::path& image)> make;
        std::function<std::function<void()>(const fs::path& image)>
            hold;  // what holds it, if anything
        const char* on_stderr;
    } cases[] = {
        {"differencing VHD",
         [&](const fs::path& p) {
             QemuImgConvert(raw, p, "vpc -o subformat=dynamic");
             test_support::MarkVhdDifferencing(p);
         },
         nullptr, "is a differencing VHD"},
        {"VDI with a parent",
         [&](const fs::path& p) {
             QemuImgConvert(raw, p, "vdi");
             test_support::MarkVdiDifferencing(p);
         },
         nullptr, "differencing disk"},
        {"VHDX with a parent",
         [&](const fs::path& p) {
             QemuImgConvert(raw, p, "vhdx");
             test_support::MarkVhdxDifferencing(p);
         },
         nullptr, "is a differencing VHDX"},
        {"streamOptimized VMDK",
         [&](const fs::path& p) { QemuImgConvert(raw, p, "vmdk -o subformat=streamOptimized"); },
         nullptr, "is a streamOptimized VMDK"},
        {"seSparse VMDK",
         [](const fs::path& p) {
             test_support::WriteVmdkDescriptor(p, "seSparse",
                                               "RW 2048 SESPARSE \"disk-flat.vmdk\"");
         },
         nullptr, "is a seSparse VMDK"},
        {"old qcow", [&](const fs::path& p) { QemuImgConvert(raw, p, "qcow"); }, nullptr,
         "is an old qcow image (version 1)"},
        {"no qemu-nbd", [&](const fs::path& p) { QemuImgConvert(raw, p, "qcow2"); },
         [](const fs::path&) {
             auto unset = std::make_shared<ScopedEnv>("TESSARY_QEMU_NBD", "/nonexistent/qemu-nbd");
             return std::function<void()>([unset] {});
         },
         "apt install qemu-utils"},
        {"qcow2 a QEMU runs", [&](const fs::path& p) { QemuImgConvert(raw, p, "qcow2"); },
         [](const fs::path& p) {
             auto qemu = std::make_shared<QemuIoHolder>(p, "qcow2");
             return std::function<void()>([qemu] {});
         },
         "(qemu-io)"},
        {"qcow2 over a backing file a QEMU writes",
         [&](const fs::path& p) {
             QemuImgConvert(raw, p.parent_path() / "base.qcow2", "qcow2");
             test_support::QemuImgOverlay(p.parent_path() / "base.qcow2", p);
         },
         [](const fs::path& p) {
             auto qemu = std::make_shared<QemuIoHolder>(p.parent_path() / "base.qcow2", "qcow2");
             return std::function<void()>([qemu] {});
         },
         "Failed to get shared \"write\" lock"},
        {"VDI an emulator that locks nothing has open",
         [&](const fs::path& p) { QemuImgConvert(raw, p, "vdi"); },
         [](const fs::path& p) {
             auto emulator = std::make_shared<OpenWithoutLocks>(p);
             return std::function<void()>([emulator] {});
         },
         "is open in process"},
    };
    WriteFile(dir_ / "pic.bmp", picture_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir place;
        const fs::path image = place / "win95.vmdk";
        c.make(image);
        std::function<void()> held = c.hold ? c.hold(image) : nullptr;
        const std::string before = Slurp(image);
        const ScopedEnv drive_c("TESSARY_DRIVE_C", image.string());
        testing::internal::CaptureStderr();
        platform::SetCurrentDirectoryA("C:\\TESSARY");
        EXPECT_EQ(ReplaceLogo("Z:" + (dir_ / "pic.bmp").string()),
                  "EFCreateError: Cannot create file C:\\LOGO.SYS");
        const std::string error_text = testing::internal::GetCapturedStderr();
        EXPECT_NE(error_text.find(c.on_stderr), std::string::npos) << error_text;
        EXPECT_EQ(error_text.find("tessary: ", error_text.find("tessary: ") + 1), std::string::npos)
            << error_text;
        EXPECT_TRUE(Slurp(image) == before);
        EXPECT_FALSE(WriterLeft(image));
        held = nullptr;
        platform::ForgetCurrentDirectory();
    }
}

// The check and the run agree inside a qcow2 image as inside a raw one, and
// the check opens the image for reading only: every qemu-nbd it starts is
// read-only (no QEMU lock taken, so an emulator started meanwhile is never
// kept out), the run's own write is the one that is not.
TEST_F(ImageDriveTest, TheCheckOfAnImageQemuServesNeverOpensItForWriting) {
    const fs::path log = dir_ / "started.log";
    const fs::path shim = dir_ / "qemu-nbd";
    WriteFile(shim, "#!/bin/sh\necho \"$*\" >>" + Quote(log) + "\nexec " +
                        MustRun("command -v qemu-nbd | tr -d '\\n'") + " \"$@\"\n");
    fs::permissions(shim, fs::perms::owner_all);
    const ScopedEnv qemu_nbd("TESSARY_QEMU_NBD", shim.string());
    const auto writers = [&] {
        int count = 0;
        std::ifstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            count += line.find("--read-only") == std::string::npos ? 1 : 0;
        }
        return count;
    };
    const struct {
        const char* name;
        std::function<void(ImageDriveTest&)> prepare;
        ReplaceCheck check;
        const char* outcome;
        int run_writers;  // the run opens the image for writing unless it refuses before
    } cases[] = {
        {"room for the picture", [](ImageDriveTest& t) { t.MakeImage("-F 12", 4); },
         ReplaceCheck::kReplaceable, "copied", 1},
        {"a picture larger than the free space",
         [](ImageDriveTest& t) {
             t.picture_ = Noise(3 << 20, 5);
             t.MakeImage("-F 12", 4);
         },
         ReplaceCheck::kNoRoom, "EWriteError: Stream write error", 1},
        {"a read-only LOGO.SYS",
         [](ImageDriveTest& t) {
             t.MakeImage();
             t.Put("old", "::LOGO.SYS");
             MustRun(test_support::Mtools("mattrib", t.image_, 0, "+r ::LOGO.SYS"));
         },
         ReplaceCheck::kReadOnly, "EFCreateError: Cannot create file C:\\LOGO.SYS", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(image_);
        c.prepare(*this);
        const TempDir place;
        const fs::path image = place / "win95.qcow2";
        QemuImgConvert(image_, image, "qcow2");
        const ScopedEnv drive_c("TESSARY_DRIVE_C", image.string());
        WriteFile(dir_ / "pic.bmp", picture_);
        const std::string before = Slurp(image);
        fs::remove(log);
        testing::internal::CaptureStderr();
        EXPECT_EQ(
            TFileStream::CheckReplacing("C:\\LOGO.SYS", static_cast<std::int64_t>(picture_.size())),
            c.check);
        EXPECT_EQ(writers(), 0);
        EXPECT_TRUE(Slurp(image) == before) << "the check wrote";
        EXPECT_EQ(ReplaceLogo("Z:" + (dir_ / "pic.bmp").string()), c.outcome);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(writers(), c.run_writers);
        if (c.check != ReplaceCheck::kReplaceable) {
            EXPECT_TRUE(Slurp(image) == before) << "the image changed";
        }
    }
}

}  // namespace
