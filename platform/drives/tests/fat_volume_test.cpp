// The FAT engine against volumes made and checked by dosfstools and mtools:
// what mcopy wrote is read back, what the engine writes fsck.fat finds clean
// and mtype gives back byte for byte, and a write cut off at any point leaves
// the file whole old or whole new.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "disk_image.h"
#include "fat_images.h"
#include "fat_volume.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::fat::BlockDevice;
using platform::fat::ByteSource;
using platform::fat::DirEntry;
using platform::fat::DiskImage;
using platform::fat::DosTimestamp;
using platform::fat::FatType;
using platform::fat::ImageError;
using platform::fat::MemoryBlockDevice;
using Reason = platform::fat::ImageError::Reason;
using test_support::FsckFindings;
using test_support::Mcopy;
using test_support::Mmd;
using test_support::Mtools;
using test_support::Mtype;
using test_support::MustRun;
using test_support::Noise;
using test_support::Quote;
using test_support::Slurp;
using test_support::TempDir;
using test_support::WriteFile;

struct VolumeKind {
    const char* name;
    FatType type;
    const char* mkfs_options;
    int size_kib;
};

// Small volumes of each type; FAT32 needs 65,525 clusters at least, hence
// 512-byte clusters on 34 MB (a sparse file).
const VolumeKind kKinds[] = {
    {"FAT12", FatType::kFat12, "-F 12", 1440},
    {"FAT16", FatType::kFat16, "-F 16 -s 4", 16384},
    {"FAT32", FatType::kFat32, "-F 32 -s 1", 34000},
};

std::string KindName(const testing::TestParamInfo<VolumeKind>& info) {
    return info.param.name;
}

std::vector<std::byte> ToBytes(const std::string& text) {
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}
std::string ToString(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Equality of file contents, reported by size and first difference rather
// than by dumping both.
testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    const auto mismatch =
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size()
           << " were expected, first difference at byte " << (mismatch.first - actual.begin());
}

ByteSource SourceOf(const std::string& bytes, std::size_t max_chunk = 1000) {
    auto position = std::make_shared<std::size_t>(0);
    return [bytes, position, max_chunk](std::span<std::byte> buffer) {
        const std::size_t n = std::min({buffer.size(), bytes.size() - *position, max_chunk});
        std::memcpy(buffer.data(), bytes.data() + *position, n);
        *position += n;
        return n;
    };
}

// Every write the engine makes, in order, with the flushes between them.
class RecordingDevice final : public BlockDevice {
public:
    struct Recorded {
        std::uint64_t offset_bytes;
        std::string bytes;
    };
    explicit RecordingDevice(std::vector<std::byte> bytes) : inner_(std::move(bytes)) {}
    std::uint64_t size_bytes() const override { return inner_.size_bytes(); }
    bool writable() const override { return true; }
    void Read(std::uint64_t offset_bytes, std::span<std::byte> out) override {
        inner_.Read(offset_bytes, out);
    }
    void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) override {
        writes.push_back({offset_bytes, {reinterpret_cast<const char*>(data.data()), data.size()}});
        inner_.Write(offset_bytes, data);
    }
    void Flush() override { ++flushes; }

    std::vector<Recorded> writes;
    int flushes = 0;

private:
    MemoryBlockDevice inner_;
};

// A volume of one kind with a few files mcopy put there (each file spans
// several clusters: the damage tests below rely on it).
class FatVolumeTest : public testing::TestWithParam<VolumeKind> {
protected:
    void SetUp() override {
        image_ = dir_ / "volume.img";
        MustRun("mkfs.fat -C " + Quote(image_) + " " + std::to_string(GetParam().size_kib) + " " +
                GetParam().mkfs_options + " >/dev/null");
        files_ = {
            {"::LOGO.SYS", Noise(9000, 1)},
            {"::Song number one.midi", Noise(5000, 2)},
            {"::TESSARY/Sunrise picture.bmp", Noise(7000, 3)},
            {"::TESSARY/TESSARY.INI", "[General]\r\nNumPics=1\r\n"},
        };
        Mmd(image_, 0, "::TESSARY");
        for (const auto& [name, bytes] : files_) {
            Put(name, bytes);
        }
        // A file in pieces: the hole of a deleted one, then the space after.
        Put("::GAP.BIN", Noise(1500, 4));
        Put("::AFTER.BIN", Noise(1500, 5));
        MustRun(Mtools("mdel", image_, 0, "::GAP.BIN"));
        files_["::FRAG.BIN"] = Noise(20000, 6);
        files_["::AFTER.BIN"] = Noise(1500, 5);
        Put("::FRAG.BIN", files_["::FRAG.BIN"]);
        original_ = Slurp(image_);
        pristine_ = dir_ / "pristine.img";
        MustRun("cp --sparse=always " + Quote(image_) + " " + Quote(pristine_));
    }

    void Put(const std::string& dos_path, const std::string& bytes) {
        const fs::path host = dir_ / "host.bin";
        WriteFile(host, bytes);
        Mcopy(image_, 0, host, dos_path);
    }

    std::unique_ptr<DiskImage> OpenInMemory(bool writable = true) const {
        return DiskImage::Open(std::make_unique<MemoryBlockDevice>(ToBytes(original_), writable),
                               "volume.img");
    }

    // mdir's "N bytes free", the tools' own count.
    std::uint64_t MtoolsFreeBytes() const {
        const std::string listing = MustRun(Mtools("mdir", image_, 0, "::"));
        const std::size_t at = listing.find(" bytes free");
        const std::size_t line_start = listing.rfind('\n', at) + 1;
        std::string digits;
        for (const char c : listing.substr(line_start, at - line_start)) {
            if (c >= '0' && c <= '9') {
                digits += c;
            }
        }
        return std::stoull(digits);
    }

    // Every file mcopy put there still reads back as it was, but `except`.
    // (One mcopy for all of them into a fresh folder: the base names differ.)
    void ExpectOtherFilesIntact(const std::string& except) const {
        const fs::path out = dir_ / "out";
        fs::remove_all(out);
        fs::create_directory(out);
        std::string names;
        for (const auto& [name, bytes] : files_) {
            if (name != except) {
                names += " " + Quote(name);
            }
        }
        test_support::Shell(Mtools("mcopy", image_, 0, "-n" + names + " " + Quote(out)));
        for (const auto& [name, bytes] : files_) {
            if (name != except) {
                const std::string base = name.substr(name.find_last_of(":/") + 1);
                EXPECT_TRUE(fs::exists(out / base) && SameBytes(Slurp(out / base), bytes))
                    << name << " changed";
            }
        }
    }

    // Puts the image file back as SetUp left it.
    void Reset() const { MustRun("cp --sparse=always " + Quote(pristine_) + " " + Quote(image_)); }

    TempDir dir_;
    fs::path image_;
    fs::path pristine_;
    std::map<std::string, std::string> files_;
    std::string original_;
};

TEST_P(FatVolumeTest, ReadsWhatMtoolsWrote) {
    const auto image = OpenInMemory(false);
    auto& volume = image->volume();
    EXPECT_EQ(volume.type(), GetParam().type);

    const std::vector<DirEntry> root = volume.List({});
    auto named = [&](const std::string& name) -> const DirEntry* {
        for (const DirEntry& entry : root) {
            if (entry.name() == name) {
                return &entry;
            }
        }
        return nullptr;
    };
    ASSERT_NE(named("Song number one.midi"), nullptr);
    EXPECT_EQ(named("Song number one.midi")->short_name, "SONGNU~1.MID");
    EXPECT_EQ(named("Song number one.midi")->size_bytes, 5000U);
    ASSERT_NE(named("TESSARY"), nullptr);
    EXPECT_TRUE(named("TESSARY")->is_directory());
    EXPECT_EQ(named("GAP.BIN"), nullptr) << "a deleted file is listed";

    // Long or short name, any case; through a folder.
    for (const char* name : {"song NUMBER one.MIDI", "songnu~1.mid"}) {
        EXPECT_TRUE(
            SameBytes(ToString(volume.ReadFile({}, name)), files_["::Song number one.midi"]))
            << name;
    }
    EXPECT_TRUE(SameBytes(ToString(volume.ReadFile({"tessary"}, "SUNRISE PICTURE.BMP")),
                          files_["::TESSARY/Sunrise picture.bmp"]));
    EXPECT_FALSE(volume.Find({}, "NOSUCH.SYS").has_value());

    // Chunks of an odd size across the pieces of a fragmented file, and a
    // seek back.
    auto reader = volume.OpenFile({}, "frag.bin");
    std::string chunked;
    std::vector<std::byte> chunk(777);
    while (const std::size_t n = reader.Read(chunk)) {
        chunked.append(reinterpret_cast<const char*>(chunk.data()), n);
    }
    EXPECT_TRUE(SameBytes(chunked, files_["::FRAG.BIN"]));
    reader.Seek(1234);
    ASSERT_EQ(reader.Read(chunk), chunk.size());
    EXPECT_TRUE(SameBytes(ToString(chunk), files_["::FRAG.BIN"].substr(1234, 777)));

    EXPECT_EQ(volume.free_bytes(), MtoolsFreeBytes());
}

struct Replacement {
    const char* name;
    const char* dos_name;  // the name passed to the engine
    const char* mtools_path;
    std::size_t size_bytes;
};

const Replacement kReplacements[] = {
    {"larger", "logo.sys", "::LOGO.SYS", 9000},
    {"smaller", "LOGO.SYS", "::LOGO.SYS", 100},
    {"empty", "LOGO.SYS", "::LOGO.SYS", 0},
    {"by long name", "Song Number One.midi", "::Song number one.midi", 4096},
    {"new in root", "new.sys", "::NEW.SYS", 2500},
    {"new in folder", "NEWPIC.BMP", "::TESSARY/NEWPIC.BMP", 1},
};

TEST_P(FatVolumeTest, WritesWhatFsckFindsCleanAndMtypeReadsBack) {
    for (const Replacement& r : kReplacements) {
        SCOPED_TRACE(r.name);
        Reset();
        const auto image = DiskImage::Open(image_, platform::fat::ImageAccess::kReadWrite);
        const std::string contents = Noise(r.size_bytes, 99);
        const platform::fat::DirPath folder =
            std::string(r.mtools_path).find('/') != std::string::npos
                ? platform::fat::DirPath{"TESSARY"}
                : platform::fat::DirPath{};
        image->volume().ReplaceFile(folder, r.dos_name, contents.size(), SourceOf(contents));

        EXPECT_EQ(FsckFindings(image_), std::vector<std::string>{});
        EXPECT_TRUE(SameBytes(Mtype(image_, 0, r.mtools_path).output, contents));
        ExpectOtherFilesIntact(r.mtools_path);
        EXPECT_EQ(image->volume().free_bytes(), MtoolsFreeBytes());
        EXPECT_TRUE(SameBytes(ToString(image->volume().ReadFile(folder, r.dos_name)), contents));
    }
}

// What fsck.fat may report in the middle of a replacement: clusters no file
// owns (the new chain before the entry points at it, the old one after), a
// FAT32 free count that is off until the last write, and the FAT copies
// disagreeing between the writes of the first and of the second. Anything
// else (a cross-link, a file of the wrong size, a chain into free space) is
// damage.
bool AcceptableMidway(const std::string& finding) {
    for (const char* allowed :
         {"Reclaimed ", "unused clusters", "Free cluster summary wrong", "Auto-correcting.",
          "Free cluster summary uninitialized", "FATs differ", "  Using first FAT",
          "Leaving filesystem unchanged.", "Perform changes ?", "Unused cluster"}) {
        if (finding.find(allowed) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Every prefix of the engine's writes (the last one also cut at each sector
// boundary) leaves the file whole old or whole new, the other files intact,
// and fsck.fat with nothing but lost clusters to say.
TEST_P(FatVolumeTest, PowerCutAtAnyWriteLeavesTheFileWholeOldOrWholeNew) {
    struct Case {
        const char* dos_name;
        const char* mtools_path;
        std::size_t size_bytes;
    };
    for (const Case& c :
         {Case{"LOGO.SYS", "::LOGO.SYS", 5000}, Case{"NEW.SYS", "::NEW.SYS", 1200}}) {
        SCOPED_TRACE(c.dos_name);
        const std::string old_contents =
            files_.count(c.mtools_path) ? files_[c.mtools_path] : std::string();
        const bool existed = files_.count(c.mtools_path) != 0;
        const std::string new_contents = Noise(c.size_bytes, 7);

        auto device = std::make_unique<RecordingDevice>(ToBytes(original_));
        RecordingDevice* recorder = device.get();
        const auto image = DiskImage::Open(std::move(device), "volume.img");
        image->volume().ReplaceFile({}, c.dos_name, new_contents.size(), SourceOf(new_contents));
        EXPECT_EQ(recorder->flushes, existed ? 3 : 2)
            << "data and chain, entry, old chain: one flush each";
        const std::vector<RecordingDevice::Recorded> writes = recorder->writes;

        // The states: the first k writes whole, then (for k below the count)
        // also the next one up to each sector boundary inside it.
        struct Cut {
            std::size_t whole_writes;
            std::size_t sectors_of_next;
        };
        std::vector<Cut> cuts;
        for (std::size_t k = 0; k <= writes.size(); ++k) {
            cuts.push_back({k, 0});
            if (k < writes.size()) {
                for (std::size_t s = 1; s < writes[k].bytes.size() / 512; ++s) {
                    cuts.push_back({k, s});
                }
            }
        }
        // The image file is the original again after each state: only the
        // written ranges are put back.
        Reset();
        for (const Cut& cut : cuts) {
            for (std::size_t i = 0; i < cut.whole_writes; ++i) {
                test_support::Patch(image_, writes[i].offset_bytes, writes[i].bytes);
            }
            if (cut.sectors_of_next > 0) {
                const auto& next = writes[cut.whole_writes];
                test_support::Patch(image_, next.offset_bytes,
                                    next.bytes.substr(0, cut.sectors_of_next * 512));
            }
            const auto restore = [&] {
                for (std::size_t i = 0; i <= cut.whole_writes && i < writes.size(); ++i) {
                    test_support::Patch(
                        image_, writes[i].offset_bytes,
                        original_.substr(writes[i].offset_bytes, writes[i].bytes.size()));
                }
            };
            SCOPED_TRACE("after " + std::to_string(cut.whole_writes) + " writes and " +
                         std::to_string(cut.sectors_of_next) + " sectors of the next");
            const test_support::ShellResult typed = Mtype(image_, 0, c.mtools_path);
            const bool whole_old = existed ? typed.output == old_contents : typed.status != 0;
            EXPECT_TRUE(whole_old || (typed.status == 0 && typed.output == new_contents))
                << "torn file: " << typed.output.size() << " bytes";
            ExpectOtherFilesIntact(c.mtools_path);
            const std::vector<std::string> findings = FsckFindings(image_);
            for (const std::string& finding : findings) {
                EXPECT_TRUE(AcceptableMidway(finding)) << finding;
            }
            if (cut.whole_writes == writes.size()) {
                EXPECT_EQ(findings, std::vector<std::string>{});
                EXPECT_TRUE(SameBytes(typed.output, new_contents));
            }
            restore();
        }
        const int states = static_cast<int>(cuts.size());
        EXPECT_GT(states, static_cast<int>(writes.size()));
    }
}

// The FAT as stored, for tests that damage it: where copy `copy` starts, and
// entry `n` read or set as the type of the volume lays it out.
struct FatLayout {
    std::uint64_t copy_bytes = 0;
    std::uint64_t first_copy_at = 0;
    FatType type = FatType::kFat12;

    explicit FatLayout(const std::string& image, FatType fat_type) : type(fat_type) {
        const auto le16 = [&](std::size_t at) {
            return static_cast<std::uint32_t>(static_cast<std::uint8_t>(image[at]) |
                                              (static_cast<std::uint8_t>(image[at + 1]) << 8));
        };
        const std::uint32_t bytes_per_sector = le16(11);
        const std::uint32_t sectors_per_fat =
            le16(22) != 0 ? le16(22) : (le16(36) | (le16(38) << 16));
        first_copy_at = static_cast<std::uint64_t>(le16(14)) * bytes_per_sector;
        copy_bytes = static_cast<std::uint64_t>(sectors_per_fat) * bytes_per_sector;
    }

    void Set(std::string& image, int copy, std::uint32_t n, std::uint32_t value) const {
        const std::uint64_t base = first_copy_at + static_cast<std::uint64_t>(copy) * copy_bytes;
        auto byte = [&](std::uint64_t at) -> char& { return image[base + at]; };
        switch (type) {
            case FatType::kFat12: {
                const std::uint64_t at = n + n / 2;
                std::uint32_t v = static_cast<std::uint8_t>(byte(at)) |
                                  (static_cast<std::uint8_t>(byte(at + 1)) << 8);
                v = (n & 1) ? ((v & 0x000F) | (value << 4)) : ((v & 0xF000) | (value & 0xFFF));
                byte(at) = static_cast<char>(v);
                byte(at + 1) = static_cast<char>(v >> 8);
                break;
            }
            case FatType::kFat16:
                byte(n * 2) = static_cast<char>(value);
                byte(n * 2 + 1) = static_cast<char>(value >> 8);
                break;
            case FatType::kFat32:
                for (int i = 0; i < 4; ++i) {
                    byte(n * 4 + static_cast<std::uint64_t>(i)) =
                        static_cast<char>(value >> (8 * i));
                }
                break;
        }
    }
};

// Writes that cannot be done whole are refused before anything is written;
// damage is never written over, and reading damage fails instead of hanging
// or giving wrong bytes.
TEST_P(FatVolumeTest, RefusesWhatCannotBeDoneWholeAndLeavesTheImageAsItWas) {
    const FatType type = GetParam().type;
    const FatLayout fat(original_, type);
    std::uint32_t logo_cluster = 0;
    std::uint32_t folder_cluster = 0;
    std::uint64_t free_bytes = 0;
    {
        const auto image = OpenInMemory(false);
        logo_cluster = image->volume().Find({}, "LOGO.SYS")->first_cluster;
        folder_cluster = image->volume().Find({}, "TESSARY")->first_cluster;
        free_bytes = image->volume().free_bytes();
    }
    const std::uint32_t end_mark = type == FatType::kFat12   ? 0xFFF
                                   : type == FatType::kFat16 ? 0xFFFF
                                                             : 0x0FFFFFFF;
    const std::uint32_t past_the_end =
        static_cast<std::uint32_t>(free_bytes / 512 + 5000) & end_mark & ~0xFU;

    struct Case {
        std::string name;
        std::function<void(std::string&)> damage;  // applied to the image first
        std::string file;                          // the name replaced in the root
        std::uint64_t size_bytes;
        bool read_only_device;
        Reason reason;
        // Reading LOGO.SYS, or listing TESSARY, fails too.
        bool logo_unreadable;
        bool folder_unreadable;
    };
    const auto none = [](std::string&) {};
    const std::vector<Case> cases = {
        {"read-only device", none, "LOGO.SYS", 10, true, Reason::kAccessDenied, false, false},
        {"larger than the free space", none, "LOGO.SYS", free_bytes + 1, false, Reason::kNoSpace,
         false, false},
        {"new long name", none, "A new logo.sys", 10, false, Reason::kInvalidName, false, false},
        {"a folder", none, "tessary", 10, false, Reason::kIsADirectory, false, false},
        {"read-only file",
         [](std::string& image) {
             const std::size_t at = image.find("LOGO    SYS");
             image[at + 11] = static_cast<char>(image[at + 11] | 0x01);
         },
         "LOGO.SYS", 10, false, Reason::kAccessDenied, false, false},
        {"chain looping back to its start",
         [&](std::string& image) { fat.Set(image, 0, logo_cluster + 2, logo_cluster); }, "LOGO.SYS",
         10, false, Reason::kCorrupt, true, false},
        {"chain leaving the volume",
         [&](std::string& image) { fat.Set(image, 0, logo_cluster + 1, past_the_end); }, "LOGO.SYS",
         10, false, Reason::kCorrupt, true, false},
        {"chain running into a free cluster",
         [&](std::string& image) { fat.Set(image, 0, logo_cluster + 3, 0); }, "LOGO.SYS", 10, false,
         Reason::kCorrupt, true, false},
        {"FAT copies that disagree",
         [&](std::string& image) { fat.Set(image, 1, logo_cluster + 1, end_mark); }, "NEW.SYS", 10,
         false, Reason::kCorrupt, false, false},
        {"folder chain looping on itself",
         [&](std::string& image) { fat.Set(image, 0, folder_cluster, folder_cluster); }, "NEW.SYS",
         10, false, Reason::kCorrupt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = original_;
        c.damage(bytes);
        const auto image = DiskImage::Open(
            std::make_unique<MemoryBlockDevice>(ToBytes(bytes), !c.read_only_device), "volume.img");
        const std::string contents =
            Noise(static_cast<std::size_t>(std::min<std::uint64_t>(c.size_bytes, 1 << 20)), 3);
        try {
            image->volume().ReplaceFile({}, c.file, c.size_bytes, SourceOf(contents));
            ADD_FAILURE() << "written";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.reason(), c.reason) << e.what();
        }
        EXPECT_TRUE(ToString(dynamic_cast<MemoryBlockDevice&>(image->device()).bytes()) == bytes)
            << "the image changed";
        const auto reason_of = [](const std::function<void()>& call) {
            try {
                call();
                return std::optional<Reason>();
            } catch (const ImageError& e) {
                return std::optional<Reason>(e.reason());
            }
        };
        EXPECT_EQ(reason_of([&] { image->volume().ReadFile({}, "LOGO.SYS"); }),
                  c.logo_unreadable ? std::optional(Reason::kCorrupt) : std::nullopt);
        EXPECT_EQ(reason_of([&] { image->volume().List({"TESSARY"}); }),
                  c.folder_unreadable ? std::optional(Reason::kCorrupt) : std::nullopt);
    }
}

// A source that fails, ends early or gives more than it promised stops the
// replacement before any FAT sector or directory entry is written: the old
// file stays, and fsck.fat finds nothing (the bytes already written lie in
// clusters nothing refers to).
TEST_P(FatVolumeTest, ASourceThatFailsLeavesTheOldFile) {
    const std::string contents = Noise(6000, 8);
    struct Case {
        const char* name;
        std::uint64_t promised_bytes;
        std::size_t throw_after_bytes;  // 0: never throws
    };
    for (const Case& c :
         {Case{"throws", 6000, 2500}, Case{"ends early", 7000, 0}, Case{"gives more", 5000, 0}}) {
        SCOPED_TRACE(c.name);
        Reset();
        {
            const auto image = DiskImage::Open(image_, platform::fat::ImageAccess::kReadWrite);
            std::size_t given = 0;
            const ByteSource plain = SourceOf(contents);
            const ByteSource source = [&](std::span<std::byte> buffer) -> std::size_t {
                if (c.throw_after_bytes != 0 && given >= c.throw_after_bytes) {
                    throw std::runtime_error("the picture went away");
                }
                const std::size_t n = plain(buffer);
                given += n;
                return n;
            };
            try {
                image->volume().ReplaceFile({}, "LOGO.SYS", c.promised_bytes, source);
                ADD_FAILURE() << "written";
            } catch (const ImageError& e) {
                EXPECT_EQ(e.reason(), Reason::kSourceFailed) << e.what();
            }
        }
        EXPECT_TRUE(SameBytes(Mtype(image_, 0, "::LOGO.SYS").output, files_["::LOGO.SYS"]));
        EXPECT_EQ(FsckFindings(image_), std::vector<std::string>{});
    }
}

// A long name whose entries do not match their short entry's checksum is not
// the file's name: the file is found by its short name only.
TEST_P(FatVolumeTest, IgnoresALongNameWithABadChecksum) {
    std::string bytes = original_;
    // The first long-name entry holds "Song " as UCS-2 from its second byte.
    const std::size_t at = bytes.find(std::string("S\0o\0n\0g\0 \0", 10));
    ASSERT_NE(at, std::string::npos);
    bytes[at - 1 + 13] = static_cast<char>(bytes[at - 1 + 13] ^ 0x5A);
    const auto image =
        DiskImage::Open(std::make_unique<MemoryBlockDevice>(ToBytes(bytes), false), "volume.img");
    EXPECT_FALSE(image->volume().Find({}, "Song number one.midi").has_value());
    const std::optional<DirEntry> entry = image->volume().Find({}, "SONGNU~1.MID");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->long_name, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatVolumeTest, testing::ValuesIn(kKinds), KindName);

}  // namespace

// A FAT12 root folder holds a fixed number of entries and never grows: with
// all of them taken, a new file is refused and nothing is written.
TEST(FatVolumeRootFolder, FullFixedRootRefusesANewFile) {
    TempDir dir;
    const fs::path image = dir / "full.img";
    MustRun("mkfs.fat -C " + Quote(image) + " 1440 -F 12 -r 16 >/dev/null");
    WriteFile(dir / "one", "x");
    for (int i = 0; i < 16; ++i) {
        Mcopy(image, 0, dir / "one", "::F" + std::to_string(i) + ".TXT");
    }
    const std::string before = Slurp(image);
    const auto opened = DiskImage::Open(image, platform::fat::ImageAccess::kReadWrite);
    try {
        opened->volume().ReplaceFile({}, "LOGO.SYS", 1, SourceOf("y"));
        ADD_FAILURE() << "written";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.reason(), Reason::kDirectoryFull) << e.what();
    }
    EXPECT_TRUE(Slurp(image) == before);
}
