// Drive C as a disk image: made by mkfs.fat and filled by mcopy, read back by
// mtype and checked by fsck.fat, tools nobody here wrote. Everything the
// program reads and writes goes through the public calls, as the program's
// own steps do.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "disk_image.h"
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
using test_support::Quote;
using test_support::ScopedEnv;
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
    }
}

// The check of a replacement, asked with the picture's size, and the run's
// own copy agree: what the check finds is what the run then does, case by
// case, and the image stays as it was whenever the run refuses.
TEST_F(ImageDriveTest, TheCheckWithThePicturesSizeAgreesWithTheRun) {
    const auto free_bytes = [](const fs::path& image) {
        return platform::fat::DiskImage::Open(image, platform::fat::ImageAccess::kReadOnly)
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

// Writes through to the image file until the `failing_write`th, which fails
// as a crash would end them: nothing after it reaches the file.
class CrashingDevice final : public platform::fat::BlockDevice {
public:
    CrashingDevice(const fs::path& image, int failing_write)
        : inner_(platform::fat::OpenImageFile(image, platform::fat::ImageAccess::kReadWrite)),
          writes_left_(failing_write) {}
    std::uint64_t size_bytes() const override { return inner_->size_bytes(); }
    bool writable() const override { return true; }
    void Read(std::uint64_t offset_bytes, std::span<std::byte> out) override {
        inner_->Read(offset_bytes, out);
    }
    void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) override {
        if (--writes_left_ <= 0) {
            throw platform::fat::ImageError(platform::fat::ImageError::Reason::kIo, "crash");
        }
        inner_->Write(offset_bytes, data);
    }
    void Flush() override { inner_->Flush(); }

private:
    std::unique_ptr<platform::fat::BlockDevice> inner_;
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
        const auto image = platform::fat::DiskImage::Open(
            std::make_unique<CrashingDevice>(image_, 3), image_.string());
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
                     platform::fat::ImageError);
    }
    ASSERT_NE(FsckFindings(image_), std::vector<std::string>{}) << "no damage to repair";
    const std::string before = Slurp(image_);
    WriteFile(dir_ / "pic.bmp", picture_);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(TFileStream::InterruptedReplacement("C:\\LOGO.SYS").has_value());
    EXPECT_EQ(
        TFileStream::CheckReplacing("C:\\LOGO.SYS", static_cast<std::int64_t>(picture_.size())),
        ReplaceCheck::kReplaceable);
    EXPECT_TRUE(Slurp(image_) == before) << "the check wrote";
    EXPECT_EQ(ReplaceLogo("Z:" + (dir_ / "pic.bmp").string()), "copied");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Mtype(image_, 0, "::LOGO.SYS").output == picture_);
    EXPECT_EQ(FsckFindings(image_), std::vector<std::string>{});
    EXPECT_FALSE(TFileStream::InterruptedReplacement("C:\\LOGO.SYS").has_value());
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

}  // namespace
