// SPDX-License-Identifier: GPL-3.0-or-later
// Letting go of the disk images before an emulator starts: the image is a
// FAT volume mkfs.fat made and mcopy filled; whether anything still holds it
// is asked of the kernel (this process's open files) and of qemu-io, which
// opens an image for writing only when nobody holds QEMU's locks on it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drive_release.h"
#include "fat_images.h"
#include "file_fixtures.h"
#include "platform/dos_path.h"
#include "platform/file_stream.h"
#include "platform/find_file.h"
#include "platform/profile.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::FileMode;
using platform::TFileStream;
using test_support::Mcopy;
using test_support::Mmd;
using test_support::MustRun;
using test_support::Quote;
using test_support::ScopedEnv;
using test_support::Shell;
using test_support::Slurp;
using test_support::StreamOutcome;
using test_support::TempDir;
using test_support::WriteFile;

// How many of this process's open files are `path`.
int OpenDescriptorsOf(const fs::path& path) {
    int count = 0;
    std::error_code error;
    const fs::path wanted = fs::canonical(path, error);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code link_error;
        if (fs::read_symlink(entry.path(), link_error) == wanted) {
            ++count;
        }
    }
    return count;
}

std::string ReadSetting(const char* key, const char* file) {
    char text[80];
    platform::GetPrivateProfileStringA("General", key, "", text, sizeof text, file);
    return text;
}

std::string ReadWhole(const std::string& dos_path) {
    return StreamOutcome([&] {
        TFileStream stream(dos_path, FileMode::OpenReadExclusive);
        std::string bytes(static_cast<std::size_t>(stream.Size()), '\0');
        stream.ReadBuffer(bytes.data(), stream.Size());
        return bytes;
    });
}

std::string ReplaceLogo() {
    return StreamOutcome([] {
        TFileStream source("C:\\TESSARY\\SUNSET.BMP", FileMode::OpenReadExclusive);
        TFileStream destination("C:\\LOGO.SYS", FileMode::CreateReplacing);
        destination.CopyFrom(source, source.Size());
        destination.Commit();
        return std::string("copied");
    });
}

class DriveReleaseTest : public ::testing::Test {
protected:
    void MakeImage() {
        MustRun("truncate -s 16M " + Quote(image_) + " && mkfs.fat -F 16 " + Quote(image_));
        Mmd(image_, 0, "::WINDOWS");
        Mmd(image_, 0, "::TESSARY");
        Put("[Tessary]\r\nMainPath=C:\\TESSARY\r\n", "::WINDOWS/WIN.INI");
        Put("[General]\r\nNumPics=1\r\nNumSeconds=12\r\n", "::TESSARY/TESSARY.INI");
        Put("picture", "::TESSARY/SUNSET.BMP");
        Put("MThd tune", "::TESSARY/Vienna Waltz.mid");
    }

    void Put(const std::string& bytes, const std::string& dos_path) {
        WriteFile(dir_ / "put", bytes);
        Mcopy(image_, 0, dir_ / "put", dos_path);
    }

    ~DriveReleaseTest() override {
        platform::drives::UndoReleaseDrives();
        platform::ForgetCurrentDirectory();
    }

    TempDir dir_;
    fs::path image_ = dir_ / "win95.img";
    ScopedEnv drive_c_{"TESSARY_DRIVE_C", image_.string()};
};

// What the boot picture step leaves open (the image read, then written under
// QEMU's locks) is all closed once the drives are released.
TEST_F(DriveReleaseTest, NothingHoldsTheImageAfterTheRelease) {
    MakeImage();
    ASSERT_EQ(ReplaceLogo(), "copied");
    ASSERT_EQ(ReadSetting("NumPics", "C:\\TESSARY\\TESSARY.INI"), "1");
    ASSERT_GT(OpenDescriptorsOf(image_), 0) << "the control: a mounted image is open";

    platform::ReleaseDrives({"C:\\TESSARY\\TESSARY.INI"});

    EXPECT_EQ(OpenDescriptorsOf(image_), 0);
    const auto writer = Shell("qemu-io -f raw -c 'write -P 0x55 0 512' " + Quote(image_));
    EXPECT_EQ(writer.status, 0) << writer.output;
}

// After the release the kept files are read from memory: a change the
// emulator makes to the image is not seen, everything else on the image is
// missing, nothing is written, and the image is never opened again.
TEST_F(DriveReleaseTest, OnlyTheKeptFilesCanBeReadAfterwards) {
    MakeImage();
    ASSERT_TRUE(platform::SetCurrentDirectoryA("C:\\TESSARY"));
    platform::ReleaseDrives(
        {"C:\\TESSARY\\TESSARY.INI", "C:\\TESSARY\\Vienna Waltz.mid", "C:\\NO\\SUCH.FILE"});
    Put("[General]\r\nNumPics=9\r\nNumSeconds=99\r\n", "::TESSARY/TESSARY.INI");
    const std::string image_bytes = Slurp(image_);

    EXPECT_EQ(ReadSetting("NumSeconds", "c:\\tessary\\tessary.ini"), "12");
    EXPECT_EQ(ReadSetting("NumPics", "\\TESSARY\\.\\TESSARY.INI"), "1");
    EXPECT_EQ(ReadWhole("C:\\TESSARY\\VIENNA WALTZ.MID"), "MThd tune");
    EXPECT_EQ(ReadWhole("C:\\TESSARY\\SUNSET.BMP"),
              "EFOpenError: Cannot open file C:\\TESSARY\\SUNSET.BMP");
    char main_path[80];
    platform::GetProfileStringA("Tessary", "MainPath", "none", main_path, sizeof main_path);
    EXPECT_STREQ(main_path, "none");
    platform::WIN32_FIND_DATAA found;
    EXPECT_EQ(platform::FindFirstFileA("*.MID", &found), platform::INVALID_FIND_HANDLE);
    EXPECT_EQ(platform::GetFileAttributesA("C:\\TESSARY"), platform::FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(platform::GetFileAttributesA("C:\\WINDOWS"), platform::INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(ReplaceLogo(), "EFOpenError: Cannot open file C:\\TESSARY\\SUNSET.BMP");
    EXPECT_EQ(StreamOutcome([] {
                  TFileStream destination("C:\\LOGO.SYS", FileMode::CreateReplacing);
                  return std::string("created");
              }),
              "EFCreateError: Cannot create file C:\\LOGO.SYS");

    EXPECT_EQ(OpenDescriptorsOf(image_), 0);
    EXPECT_TRUE(Slurp(image_) == image_bytes);
}

// A drive that is a host folder has nothing to let go of and works on.
TEST_F(DriveReleaseTest, HostFoldersStayAsTheyAre) {
    const ScopedEnv folder_drive("TESSARY_DRIVE_C", (dir_ / "drive_c").string());
    WriteFile(dir_ / "drive_c/TESSARY/TESSARY.INI", "[General]\nNumPics=1\n");
    WriteFile(dir_ / "drive_c/TESSARY/SUNSET.BMP", "picture");

    platform::ReleaseDrives({"C:\\TESSARY\\TESSARY.INI"});
    WriteFile(dir_ / "drive_c/TESSARY/TESSARY.INI", "[General]\nNumPics=2\n");

    EXPECT_EQ(ReadSetting("NumPics", "C:\\TESSARY\\TESSARY.INI"), "2");
    EXPECT_EQ(ReplaceLogo(), "copied");
    EXPECT_EQ(test_support::ReadFile(dir_ / "drive_c/LOGO.SYS"), "picture");
}

}  // namespace
