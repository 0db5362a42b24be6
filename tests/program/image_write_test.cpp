// SPDX-License-Identifier: GPL-3.0-or-later
// The built program writing LOGO.SYS into drive C as a disk image where
// writes meet: the record of a write a crash cut off, one that lists another
// file's clusters, something that is no file at the record's place, and
// Tessarys started together on one image. dosfstools, mtools and qemu-img
// judge the image afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fat_images.h"
#include "program_runner.h"
#include "temp_dir.h"
#include "tune_fixtures.h"

namespace {

namespace fs = std::filesystem;
using test_support::Mcopy;
using test_support::Mmd;
using test_support::Mtype;
using test_support::MustRun;
using test_support::Noise;
using test_support::ProgramRun;
using test_support::ProgramStart;
using test_support::Quote;
using test_support::Slurp;
using test_support::TempDir;
using test_support::WriteFile;

const std::string kOldLogo = Noise(3000, 1);
const std::string kPicture = Noise(9000, 2);

std::uint64_t Le(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

void PutLe(std::string& bytes, std::size_t at, int width, std::uint64_t v) {
    for (int i = 0; i < width; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    }
}

std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += kDigits[static_cast<std::uint8_t>(c) >> 4];
        text += kDigits[static_cast<std::uint8_t>(c) & 0xF];
    }
    return text;
}

// A FAT volume at byte 0 of an image, as its boot sector lays it out.
struct Volume {
    explicit Volume(const std::string& image) {
        bytes_per_sector = Le(image, 11, 2);
        sectors_per_cluster = Le(image, 13, 1);
        const std::uint64_t reserved = Le(image, 14, 2);
        const std::uint64_t fats = Le(image, 16, 1);
        const std::uint64_t root_entries = Le(image, 17, 2);
        total_sectors = Le(image, 19, 2) != 0 ? Le(image, 19, 2) : Le(image, 32, 4);
        fat32 = Le(image, 22, 2) == 0;
        sectors_per_fat = fat32 ? Le(image, 36, 4) : Le(image, 22, 2);
        serial = fat32 ? Le(image, 67, 4) : Le(image, 39, 4);
        fat_at = reserved * bytes_per_sector;
        fat_copies = fats;
        root_at = (reserved + fats * sectors_per_fat) * bytes_per_sector;
        const std::uint64_t root_sectors =
            (root_entries * 32 + bytes_per_sector - 1) / bytes_per_sector;
        const std::uint64_t first_data = reserved + fats * sectors_per_fat + root_sectors;
        data_at = first_data * bytes_per_sector;
        cluster_count = (total_sectors - first_data) / sectors_per_cluster;
    }
    std::uint64_t ClusterAt(std::uint64_t n) const {
        return data_at + (n - 2) * sectors_per_cluster * bytes_per_sector;
    }
    std::uint64_t cluster_bytes() const { return sectors_per_cluster * bytes_per_sector; }
    int entry_width() const { return fat32 ? 4 : 2; }
    std::uint64_t Get(const std::string& image, std::uint64_t n) const {
        return Le(image, fat_at + n * entry_width(), entry_width()) & 0x0FFFFFFF;
    }
    void Set(std::string& image, std::uint64_t n, std::uint64_t v) const {
        for (std::uint64_t copy = 0; copy < fat_copies; ++copy) {
            PutLe(image, fat_at + copy * sectors_per_fat * bytes_per_sector + n * entry_width(),
                  entry_width(), v);
        }
    }
    // The header line of the record of a replacement in this volume.
    std::string RecordVolumeLine() const {
        return "volume " + std::to_string(serial) + ' ' + std::to_string(total_sectors) + ' ' +
               std::to_string(cluster_count) + '\n';
    }

    std::uint64_t bytes_per_sector = 0, sectors_per_cluster = 0, total_sectors = 0;
    std::uint64_t sectors_per_fat = 0, serial = 0, fat_at = 0, fat_copies = 0, root_at = 0;
    std::uint64_t data_at = 0, cluster_count = 0;
    bool fat32 = false;
};

class ImageWriteTest : public ::testing::Test {
protected:
    // Drive C: a FAT image with WIN.INI, the settings and one picture in
    // C:\TESSARY, and an old LOGO.SYS (none with `logo` false).
    void MakeImage(const std::string& mkfs_options, int size_kib, bool logo = true) {
        image_ = dir_ / "win95.img";
        MustRun("mkfs.fat -C " + Quote(image_) + " " + std::to_string(size_kib) + " " +
                mkfs_options + " >/dev/null");
        Mmd(image_, 0, "::WINDOWS");
        Mmd(image_, 0, "::TESSARY");
        Put("[Tessary]\r\nMainPath=C:\\TESSARY\r\n", "::WINDOWS/WIN.INI");
        Put("[General]\r\nNumPics=1\r\nNumSeconds=1\r\n", "::TESSARY/TESSARY.INI");
        Put(kPicture, "::TESSARY/SUNSET.BMP");
        if (logo) {
            Put(kOldLogo, "::LOGO.SYS");
        }
    }

    void Put(const std::string& bytes, const std::string& dos_path) {
        WriteFile(dir_ / "put", bytes);
        Mcopy(image_, 0, dir_ / "put", dos_path);
    }

    ProgramStart Start(const fs::path& drive_c, std::vector<std::string> arguments = {}) const {
        ProgramStart start;
        start.arguments = std::move(arguments);
        start.working_dir = dir_.path();
        start.environment = {{"TESSARY_DRIVE_C", drive_c.string()},
                             {"TESSARY_START_IN", "C:\\TESSARY"},
                             {"XDG_STATE_HOME", state_.string()},
                             {"QT_QPA_PLATFORM", "offscreen"},
                             {"TESSARY_SOUNDFONT", test_support::kTestSoundFont},
                             {"TESSARY_AUDIO_DRIVER", "file"},
                             {"TESSARY_AUDIO_FILE", (dir_ / "out.wav").string()}};
        // A run that shows an error box keeps its window until this ends it.
        start.time_limit = std::chrono::seconds(60);
        return start;
    }

    ProgramRun Run(std::vector<std::string> arguments = {}) const {
        return test_support::RunProgramProcess(TESSARY_PROGRAM, Start(image_, arguments));
    }

    // Where a run keeps the record of its write into the volume at byte 0 of
    // `image`: named after the file's identity, as intent_log.h says.
    fs::path RecordPath(const fs::path& image) const {
        struct stat status {};
        EXPECT_EQ(stat(image.c_str(), &status), 0);
        const std::string identity =
            std::to_string(status.st_dev) + ':' + std::to_string(status.st_ino) + ":0";
        std::uint64_t hash = 14695981039346656037ULL;
        for (const char c : identity) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        }
        char name[40];
        std::snprintf(name, sizeof name, "image-%016llx.intent",
                      static_cast<unsigned long long>(hash));
        return state_ / "tessary" / name;
    }

    void PutRecord(const std::string& body) const {
        struct stat status {};
        ASSERT_EQ(stat(image_.c_str(), &status), 0);
        fs::create_directories(state_ / "tessary");
        WriteFile(RecordPath(image_), "tessary intent log 1\nimage " +
                                          std::to_string(status.st_dev) + ':' +
                                          std::to_string(status.st_ino) + ":0\n" + body);
    }

    // The 32 bytes of the root entry named `short_name` (11 bytes, as
    // stored) and where they are; the root must be FAT12/16's fixed one.
    std::pair<std::uint64_t, std::string> RootEntry(const std::string& short_name) const {
        const std::string bytes = Slurp(image_);
        const Volume v(bytes);
        for (std::uint64_t at = v.root_at; at < v.data_at; at += 32) {
            if (bytes.compare(at, 11, short_name) == 0) {
                return {at, bytes.substr(at, 32)};
            }
        }
        ADD_FAILURE() << short_name << " not in the root";
        return {0, std::string(32, '\0')};
    }

    // The run ended by itself, as one without an error box does.
    static void ExpectEndedByItself(const ProgramRun& run) {
        EXPECT_FALSE(run.timed_out) << "its window stayed (an error box?)\n" << run.err;
        EXPECT_EQ(run.exit_code, 0) << "signal " << run.signal << "\n" << run.err;
    }

    TempDir dir_;
    fs::path state_ = dir_ / "state";
    fs::path image_;
};

// Five Tessarys started together on one image take turns: each ends by
// itself without an error box, LOGO.SYS is the picture, whole, and the
// image is clean for fsck.fat and, as a qcow2 image, for qemu-img.
class TurnsTest : public ImageWriteTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TurnsTest, FiveTessarysStartedTogetherAllWriteTheirPicture) {
    MakeImage("-F 16", 16384);
    fs::path drive_c = image_;
    if (GetParam() != "raw") {
        drive_c = dir_ / ("win95." + GetParam());
        MustRun("qemu-img convert -O " + GetParam() + " " + Quote(image_) + " " + Quote(drive_c));
    }
    const std::vector<ProgramStart> starts(5, Start(drive_c));
    const std::vector<ProgramRun> runs = test_support::RunProgramProcesses(TESSARY_PROGRAM, starts);
    for (const ProgramRun& run : runs) {
        ExpectEndedByItself(run);
        EXPECT_EQ(run.err.find("Cannot create file"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("not writing it"), std::string::npos) << run.err;
    }
    if (GetParam() != "raw") {
        EXPECT_EQ(test_support::Shell("qemu-img check -q " + Quote(drive_c)).status, 0);
        MustRun("qemu-img convert -O raw " + Quote(drive_c) + " " + Quote(image_));
    }
    EXPECT_TRUE(Mtype(image_, 0, "::LOGO.SYS").output == kPicture);
    EXPECT_EQ(test_support::FsckFindings(image_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Formats, TurnsTest, ::testing::Values("raw", "qcow2"));

// A FIFO where the record goes is no record: the run neither waits on it nor
// removes it, writes its picture without a record, and ends.
TEST_F(ImageWriteTest, AFifoAtTheRecordsPlaceIsNeverWaitedOn) {
    MakeImage("-F 16", 16384);
    fs::create_directories(state_ / "tessary");
    const fs::path record = RecordPath(image_);
    MustRun("mkfifo " + Quote(record));
    const ProgramRun run = Run();
    ExpectEndedByItself(run);
    EXPECT_NE(run.err.find("cannot keep the record"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_fifo(record));
    EXPECT_TRUE(Mtype(image_, 0, "::LOGO.SYS").output == kPicture);
    EXPECT_EQ(test_support::FsckFindings(image_), std::vector<std::string>{});
}

// A record whose chains are another file's (its whole chain as the "new"
// one, its tail as the "old" one, the entry as LOGO.SYS holds it now) is
// not one of ours: LOGO.SYS's entry names neither. It is dropped with a
// line, that file stays whole, and the run writes its picture as usual.
TEST_F(ImageWriteTest, ARecordListingAnotherFilesChainsLeavesThatFileWhole) {
    MakeImage("-F 16", 16384);
    const std::string other = Noise(20000, 3);
    Put(other, "::OTHER.BIN");
    const Volume v(Slurp(image_));
    const auto [logo_at, logo_entry] = RootEntry("LOGO    SYS");
    const auto [other_at, other_entry] = RootEntry("OTHER   BIN");
    const std::uint64_t first = Le(other_entry, 26, 2);
    const std::uint64_t count = (other.size() + v.cluster_bytes() - 1) / v.cluster_bytes();
    ASSERT_GT(count, 2U);
    std::string older_entry = logo_entry;
    older_entry[22] = static_cast<char>(older_entry[22] ^ 0x21);  // another write time
    const std::uint64_t sector_at = logo_at / v.bytes_per_sector * v.bytes_per_sector;
    PutRecord(v.RecordVolumeLine() + "entry " + std::to_string(sector_at) + ' ' +
              std::to_string(logo_at - sector_at) + ' ' + Hex(older_entry) + ' ' + Hex(logo_entry) +
              "\nold " + std::to_string(first + 1) + '+' + std::to_string(count - 1) + "\nnew " +
              std::to_string(first) + '+' + std::to_string(count) + "\nend\n");
    const std::string before = Slurp(image_);

    const ProgramRun check = Run({"--check"});
    EXPECT_NE(check.out.find("no longer fits the image"), std::string::npos) << check.out;
    EXPECT_TRUE(Slurp(image_) == before) << "the check wrote";

    const ProgramRun run = Run();
    ExpectEndedByItself(run);
    EXPECT_NE(run.err.find("its record is dropped"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("finished a boot picture write"), std::string::npos) << run.err;
    EXPECT_TRUE(Mtype(image_, 0, "::OTHER.BIN").output == other);
    EXPECT_TRUE(Mtype(image_, 0, "::LOGO.SYS").output == kPicture);
    EXPECT_EQ(test_support::FsckFindings(image_), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(RecordPath(image_)));
}

// A full FAT32 root cut off while it grew, as the link to its new cluster
// reached the disk before that cluster's end mark: the root runs into a free
// cluster, and C:\TESSARY cannot be found through it. The check says a
// repair waits, finds the picture as the run will, and changes nothing; the
// run repairs the image before it looks for anything in it (one line says
// so), then writes its picture, and fsck.fat finds the image clean.
TEST_F(ImageWriteTest, ARootCutOffWhileItGrewIsRepairedBeforeAnyPathIsLookedUp) {
    MakeImage("-F 32 -s 1", 34000, false);
    for (int i = 0;; ++i) {
        const std::string bytes = Slurp(image_);
        const Volume v(bytes);
        int taken = 0;
        for (std::uint64_t slot = 0; slot < 16; ++slot) {
            taken += bytes[v.ClusterAt(2) + slot * 32] != 0 ? 1 : 0;
        }
        if (taken == 16) {
            break;
        }
        Put("x", "::F" + std::to_string(i) + ".TXT");
    }
    std::string bytes = Slurp(image_);
    const Volume v(bytes);
    ASSERT_GE(v.Get(bytes, 2), 0x0FFFFFF8U) << "the root is one cluster";
    std::uint64_t grown = 3;
    while (v.Get(bytes, grown) != 0) {
        ++grown;
    }
    const std::uint64_t clusters = (kPicture.size() + v.cluster_bytes() - 1) / v.cluster_bytes();
    std::string entry(32, '\0');
    entry.replace(0, 11, "LOGO    SYS");
    entry[11] = 0x20;
    PutLe(entry, 20, 2, (grown + 1) >> 16);
    PutLe(entry, 26, 2, (grown + 1) & 0xFFFF);
    PutLe(entry, 28, 4, kPicture.size());
    v.Set(bytes, 2, grown);  // the link, without the end mark it leads to
    WriteFile(image_, bytes);
    PutRecord(v.RecordVolumeLine() + "entry " + std::to_string(v.ClusterAt(grown)) + " 0 " +
              Hex(std::string(32, '\0')) + ' ' + Hex(entry) + "\nold\nnew " +
              std::to_string(grown + 1) + '+' + std::to_string(clusters) + "\ngrow " +
              std::to_string(grown) + " 2\nend\n");
    std::string damage;
    for (const std::string& line : test_support::FsckFindings(image_)) {
        damage += line + '\n';
    }
    ASSERT_NE(damage.find("Contains a free cluster"), std::string::npos) << damage;

    const ProgramRun check = Run({"--check"});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("was cut off"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("(inside the disk image): can be replaced"), std::string::npos)
        << check.out;
    EXPECT_TRUE(Slurp(image_) == bytes) << "the check wrote";

    const ProgramRun run = Run();
    ExpectEndedByItself(run);
    EXPECT_NE(run.err.find("tessary: finished a boot picture write that was cut off in " +
                           image_.string() + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(Mtype(image_, 0, "::LOGO.SYS").output == kPicture);
    EXPECT_EQ(test_support::FsckFindings(image_), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(RecordPath(image_))) << "a finished record stays";
}

}  // namespace
