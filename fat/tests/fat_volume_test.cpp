// SPDX-License-Identifier: GPL-3.0-or-later
// The FAT engine against volumes made and checked by dosfstools and mtools:
// what mcopy wrote is read back, what the engine writes fsck.fat finds clean
// and mtype gives back byte for byte, and a write cut off at any point leaves
// the file whole old or whole new.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk_image/disk_image.h"
#include "disk_image/file_device.h"
#include "fat/fat_volume.h"
#include "fat_images.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using disk_image::DiskImage;
using fat::BlockDevice;
using fat::ByteSource;
using fat::DirEntry;
using fat::DosTimestamp;
using fat::FatType;
using fat::ImageError;
using fat::MemoryBlockDevice;
using Reason = fat::ImageError::Reason;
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
    void Flush() override {
        ++flushes;
        flushed_after.push_back(writes.size());
    }

    std::vector<Recorded> writes;
    int flushes = 0;
    std::vector<std::size_t> flushed_after;  // how many writes each flush follows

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
        const auto image = DiskImage::Open(image_, disk_image::ImageAccess::kReadWrite);
        const std::string contents = Noise(r.size_bytes, 99);
        const fat::DirPath folder = std::string(r.mtools_path).find('/') != std::string::npos
                                        ? fat::DirPath{"TESSARY"}
                                        : fat::DirPath{};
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

// An intent log in memory that notes when it was written, counted in the
// device's writes.
class MemoryLog final : public fat::IntentLog {
public:
    explicit MemoryLog(const RecordingDevice* device = nullptr) : device_(device) {}
    std::optional<std::string> Pending() override { return record; }
    void Keep(const std::string& text) override {
        record = text;
        kept = text;
        writes_before_keep = device_ != nullptr ? device_->writes.size() : 0;
    }
    void Drop() override {
        record.reset();
        writes_before_drop = device_ != nullptr ? device_->writes.size() : 0;
    }

    std::optional<std::string> record;
    std::string kept;  // the last record kept, also once dropped
    std::size_t writes_before_keep = 0;
    std::size_t writes_before_drop = 0;

private:
    const RecordingDevice* device_;
};

// A replacement recorded write by write, with the record its intent log kept.
struct RecordedReplacement {
    std::vector<RecordingDevice::Recorded> writes;
    std::string record;
    int flushes = 0;
    std::vector<std::size_t> flushed_after;
};

RecordedReplacement RecordReplacement(const std::string& image_bytes, const std::string& name,
                                      const std::string& contents) {
    auto device = std::make_unique<RecordingDevice>(ToBytes(image_bytes));
    RecordingDevice* recorder = device.get();
    MemoryLog log(recorder);
    const auto image = DiskImage::Open(std::move(device), "volume.img");
    image->volume().UseIntentLog(&log);
    image->volume().ReplaceFile({}, name, contents.size(), SourceOf(contents));
    EXPECT_EQ(log.writes_before_keep, 0U) << "the intent was kept after the first write";
    EXPECT_EQ(log.writes_before_drop, recorder->writes.size()) << "dropped before the last write";
    EXPECT_FALSE(log.record.has_value());
    return {recorder->writes, log.kept, recorder->flushes, recorder->flushed_after};
}

// A device whose flushes do nothing.
class WithoutFlushes final : public BlockDevice {
public:
    explicit WithoutFlushes(std::unique_ptr<BlockDevice> inner) : inner_(std::move(inner)) {}
    std::uint64_t size_bytes() const override { return inner_->size_bytes(); }
    bool writable() const override { return true; }
    void Read(std::uint64_t offset_bytes, std::span<std::byte> out) override {
        inner_->Read(offset_bytes, out);
    }
    void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) override {
        inner_->Write(offset_bytes, data);
    }
    void Flush() override {}

private:
    std::unique_ptr<BlockDevice> inner_;
};

// The byte offsets of a volume's clusters, from its boot sector.
struct ClusterPlaces {
    std::uint64_t data_at = 0;
    std::uint64_t cluster_bytes = 0;

    explicit ClusterPlaces(const std::string& image) {
        const auto le = [&](std::size_t at, int width) {
            std::uint64_t v = 0;
            for (int i = width - 1; i >= 0; --i) {
                v = (v << 8) | static_cast<std::uint8_t>(image[at + static_cast<std::size_t>(i)]);
            }
            return v;
        };
        const std::uint64_t bytes_per_sector = le(11, 2);
        const std::uint64_t sectors_per_fat = le(22, 2) != 0 ? le(22, 2) : le(36, 4);
        const std::uint64_t root_sectors =
            (le(17, 2) * 32 + bytes_per_sector - 1) / bytes_per_sector;
        data_at = (le(14, 2) + le(16, 1) * sectors_per_fat + root_sectors) * bytes_per_sector;
        cluster_bytes = le(13, 1) * bytes_per_sector;
    }
    std::uint64_t At(std::uint64_t cluster) const {
        return data_at + (cluster - 2) * cluster_bytes;
    }
};

// The clusters a record's "new" line names ("new 530+3 601+1").
std::vector<std::uint64_t> NewClustersOf(const std::string& record) {
    std::vector<std::uint64_t> clusters;
    const std::size_t line = record.find("\nnew");
    std::istringstream runs(record.substr(line + 4, record.find('\n', line + 1) - line - 4));
    std::string run;
    while (runs >> run) {
        const std::uint64_t first = std::stoull(run.substr(0, run.find('+')));
        const std::uint64_t count = std::stoull(run.substr(run.find('+') + 1));
        for (std::uint64_t k = 0; k < count; ++k) {
            clusters.push_back(first + k);
        }
    }
    return clusters;
}

// How many crash states a check went through, and how many of them were
// whole (nothing found wrong, before and after the repair).
struct CrashStates {
    std::size_t prefixes = 0;
    std::size_t power_cuts = 0;
    std::size_t whole = 0;
};

// The states a replacement's writes can leave on disk, each checked. The
// writes are taken in 512-byte sectors, the unit a disk writes whole (a
// write of a 4096-byte sector, or of a run of sectors, may be torn at any
// of them).
// - A crash of the process: every prefix of the sectors in write order.
// - A power cut: a disk keeps what was flushed and, of the sectors written
//   since the last flush, any subset, in any order. Every subset of the
//   sectors that change something is tried, but for the new contents' own
//   sectors, taken all or none: they lie in clusters no entry names until
//   after the flush that follows them.
// In each state the file is whole old or whole new, the other files intact,
// and fsck.fat finds nothing but what `acceptable_midway` allows (clusters
// no file owns); the repair the intent record drives then leaves fsck.fat
// nothing at all to say and the file still whole. `image` is put back from
// `pristine` before each state.
CrashStates ExpectEveryCrashStateRepairs(
    const fs::path& image, const fs::path& pristine, const RecordedReplacement& replaced,
    const std::string& record, const std::function<bool(const std::string&)>& acceptable_midway,
    const std::function<void()>& expect_whole_old_or_new) {
    constexpr std::size_t kSectorBytes = 512;
    struct Unit {
        std::uint64_t offset_bytes;
        std::string bytes;
        std::size_t epoch;  // how many flushes came before it
        bool contents;      // inside the new contents' clusters
    };
    const std::string before = Slurp(pristine);
    const ClusterPlaces places(before);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> contents;  // byte ranges
    for (const std::uint64_t cluster : NewClustersOf(record)) {
        contents.emplace_back(places.At(cluster), places.At(cluster) + places.cluster_bytes);
    }
    std::vector<Unit> units;
    for (std::size_t i = 0; i < replaced.writes.size(); ++i) {
        const auto& write = replaced.writes[i];
        const auto epoch = static_cast<std::size_t>(
            std::count_if(replaced.flushed_after.begin(), replaced.flushed_after.end(),
                          [&](std::size_t after) { return after <= i; }));
        for (std::size_t at = 0; at < write.bytes.size(); at += kSectorBytes) {
            const std::uint64_t offset = write.offset_bytes + at;
            const bool in_contents = std::any_of(contents.begin(), contents.end(), [&](auto r) {
                return offset >= r.first && offset + kSectorBytes <= r.second;
            });
            units.push_back({offset, write.bytes.substr(at, kSectorBytes), epoch, in_contents});
        }
    }

    CrashStates states;
    const auto failures = [] {
        return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    // The units given, in write order, put on the pristine image; then the checks.
    const auto put_and_check = [&](const std::vector<bool>& included) {
        MustRun("cp --sparse=always " + Quote(pristine) + " " + Quote(image));
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (included[i]) {
                test_support::Patch(image, units[i].offset_bytes, units[i].bytes);
            }
        }
        expect_whole_old_or_new();
        for (const std::string& finding : FsckFindings(image)) {
            EXPECT_TRUE(acceptable_midway(finding)) << finding;
        }
        // The next run: the record is there whatever the cut, as it goes
        // only after the last flush. (The file's flushes would only slow
        // this down.)
        {
            const auto opened =
                DiskImage::Open(std::make_unique<WithoutFlushes>(disk_image::OpenImageFile(
                                    image, disk_image::ImageAccess::kReadWrite)),
                                "volume.img");
            MemoryLog log;
            log.record = record;
            opened->volume().UseIntentLog(&log);
            const auto outcome = opened->volume().RepairInterrupted();
            EXPECT_TRUE(outcome.has_value() && outcome->kind != fat::RepairOutcome::Kind::kStale)
                << (outcome ? outcome->text : "no repair");
            EXPECT_FALSE(log.record.has_value()) << "the record stays after the repair";
        }
        EXPECT_EQ(FsckFindings(image), std::vector<std::string>{});
        expect_whole_old_or_new();
    };
    // Every failure counted against the state, an exception too.
    const auto check_state = [&](const std::vector<bool>& included, const std::string& what) {
        SCOPED_TRACE(what);
        const int failures_before = failures();
        try {
            put_and_check(included);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        states.whole += failures() == failures_before ? 1 : 0;
    };

    std::set<std::vector<bool>> seen;
    for (std::size_t k = 0; k <= units.size(); ++k) {
        std::vector<bool> included(units.size(), false);
        std::fill_n(included.begin(), k, true);
        seen.insert(included);
        check_state(included, "a crash after " + std::to_string(k) + " of " +
                                  std::to_string(units.size()) + " sectors");
        ++states.prefixes;
    }
    const std::size_t epochs = units.empty() ? 0 : units.back().epoch + 1;
    for (std::size_t epoch = 0; epoch < epochs; ++epoch) {
        // The disk as the flush before this epoch left it, to tell the
        // sectors that change nothing.
        std::string flushed = before;
        std::vector<std::size_t> changing;
        std::vector<std::size_t> own_contents;
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (units[i].epoch < epoch) {
                flushed.replace(units[i].offset_bytes, units[i].bytes.size(), units[i].bytes);
            } else if (units[i].epoch == epoch) {
                if (units[i].contents) {
                    own_contents.push_back(i);
                } else if (flushed.compare(units[i].offset_bytes, units[i].bytes.size(),
                                           units[i].bytes) != 0) {
                    changing.push_back(i);
                }
            }
        }
        if (changing.size() > 12) {
            ADD_FAILURE() << "too many sectors between two flushes to try them all";
            return states;
        }
        for (std::uint64_t subset = 0; subset < (std::uint64_t{1} << changing.size()); ++subset) {
            for (const bool with_contents : {false, true}) {
                if (with_contents && own_contents.empty()) {
                    continue;
                }
                std::vector<bool> included(units.size(), false);
                for (std::size_t i = 0; i < units.size(); ++i) {
                    included[i] = units[i].epoch < epoch;
                }
                for (std::size_t bit = 0; bit < changing.size(); ++bit) {
                    included[changing[bit]] = ((subset >> bit) & 1) != 0;
                }
                for (const std::size_t i : own_contents) {
                    included[i] = with_contents;
                }
                if (!seen.insert(included).second) {
                    continue;
                }
                check_state(included, "a power cut after flush " + std::to_string(epoch) +
                                          " with sectors " + std::to_string(subset) + " of " +
                                          std::to_string(changing.size()) +
                                          (with_contents ? " and the contents" : ""));
                ++states.power_cuts;
            }
        }
    }
    EXPECT_GT(states.prefixes, replaced.writes.size());
    std::cout << "[ crash states ] " << states.prefixes << " crashes and " << states.power_cuts
              << " power cuts; " << states.whole << " of " << states.prefixes + states.power_cuts
              << " whole\n";
    return states;
}

TEST_P(FatVolumeTest, PowerCutAtAnyWriteLeavesTheFileWholeOldOrWholeNewAndTheNextRunRepairs) {
    struct Case {
        const char* dos_name;
        const char* mtools_path;
        std::size_t size_bytes;
    };
    for (const Case& c : {Case{"LOGO.SYS", "::LOGO.SYS", 5000}, Case{"NEW.SYS", "::NEW.SYS", 1200},
                          Case{"Song Number One.midi", "::Song number one.midi", 4096}}) {
        SCOPED_TRACE(c.dos_name);
        const bool existed = files_.count(c.mtools_path) != 0;
        const std::string old_contents = existed ? files_[c.mtools_path] : std::string();
        const std::string new_contents = Noise(c.size_bytes, 7);
        const RecordedReplacement replaced = RecordReplacement(original_, c.dos_name, new_contents);
        EXPECT_EQ(replaced.flushes, 2 + (existed ? 1 : 0))
            << "data and new chain, entry, old chain: one flush each";
        ASSERT_FALSE(replaced.record.empty());
        const std::string record = replaced.record;
        ExpectEveryCrashStateRepairs(image_, pristine_, replaced, record, AcceptableMidway, [&] {
            const test_support::ShellResult typed = Mtype(image_, 0, c.mtools_path);
            const bool whole_old = existed ? typed.output == old_contents : typed.status != 0;
            EXPECT_TRUE(whole_old || (typed.status == 0 && typed.output == new_contents))
                << "torn file: " << typed.output.size() << " bytes";
            ExpectOtherFilesIntact(c.mtools_path);
        });
        Reset();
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

// A root folder that ends (an entry whose first byte is 0) before entries
// that follow it: a new entry has no free slot there, and one put in a grown
// cluster would lie past the end, where no reader looks. The volume is
// refused as damaged and left as it was.
TEST_P(FatVolumeTest, AFolderWithEntriesPastItsEndTakesNoNewEntry) {
    std::string bytes = original_;
    const std::size_t logo = bytes.find("LOGO    SYS");
    ASSERT_NE(logo, std::string::npos);
    ASSERT_NE(bytes[logo + 32], '\0') << "an entry follows LOGO.SYS's";
    bytes[logo] = '\0';
    const auto image =
        DiskImage::Open(std::make_unique<MemoryBlockDevice>(ToBytes(bytes)), "volume.img");
    try {
        image->volume().ReplaceFile({}, "NEW.SYS", 10, SourceOf(Noise(10, 9)));
        ADD_FAILURE() << "written";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.reason(), Reason::kCorrupt) << e.what();
    }
    EXPECT_TRUE(ToString(dynamic_cast<MemoryBlockDevice&>(image->device()).bytes()) == bytes)
        << "the image changed";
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
            const auto image = DiskImage::Open(image_, disk_image::ImageAccess::kReadWrite);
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

// A record the image no longer fits is dropped and nothing is written: the
// file it names was replaced since, the volume was made anew, or the
// clusters it would free belong to another file now (a repair tool freed
// them and a copy of the same size took them).
TEST_P(FatVolumeTest, AStaleRecordIsDroppedAndWritesNothing) {
    const std::string contents = Noise(6000, 21);
    const RecordedReplacement replaced = RecordReplacement(original_, "LOGO.SYS", contents);
    // The cut: the new chain is in the FAT, the entry still the old one.
    std::size_t chain_writes = 0;
    {
        const FatLayout fat(original_, GetParam().type);
        while (chain_writes < replaced.writes.size() &&
               replaced.writes[chain_writes].offset_bytes >=
                   fat.first_copy_at + fat.copy_bytes * 2) {
            ++chain_writes;
        }
        while (chain_writes < replaced.writes.size() &&
               replaced.writes[chain_writes].offset_bytes <
                   fat.first_copy_at + fat.copy_bytes * 2) {
            ++chain_writes;
        }
    }
    const struct {
        const char* name;
        std::function<void()> change;
        const char* outcome;
    } cases[] = {
        {"the file was replaced since", [&] { Put("::LOGO.SYS", Noise(7000, 22)); },
         "has changed since"},
        {"the volume was made anew",
         [&] {
             const fs::path fresh = image_.string() + ".new";
             MustRun("mkfs.fat -C " + Quote(fresh) + " " + std::to_string(GetParam().size_kib) +
                     " " + GetParam().mkfs_options + " >/dev/null && mv " + Quote(fresh) + " " +
                     Quote(image_));
         },
         "does not fit this volume"},
        {"its clusters belong to another file now",
         [&] {
             for (std::size_t i = 0; i < chain_writes; ++i) {
                 test_support::Patch(image_, replaced.writes[i].offset_bytes,
                                     replaced.writes[i].bytes);
             }
             MustRun("fsck.fat -a " + Quote(image_) + " >/dev/null 2>&1 || true");
             Put("::OTHER.BIN", Noise(6000, 23));
         },
         "belong to another file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.change();
        const std::string before = Slurp(image_);
        {
            const auto opened = DiskImage::Open(image_, disk_image::ImageAccess::kReadWrite);
            MemoryLog log;
            log.record = replaced.record;
            opened->volume().UseIntentLog(&log);
            const auto outcome = opened->volume().RepairInterrupted();
            ASSERT_TRUE(outcome.has_value());
            EXPECT_EQ(outcome->kind, fat::RepairOutcome::Kind::kStale) << outcome->text;
            EXPECT_NE(outcome->text.find(c.outcome), std::string::npos) << outcome->text;
            EXPECT_FALSE(log.record.has_value());
        }
        EXPECT_TRUE(Slurp(image_) == before) << "the image changed";
        EXPECT_EQ(FsckFindings(image_), std::vector<std::string>{});
    }
    Reset();
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatVolumeTest, testing::ValuesIn(kKinds), KindName);

}  // namespace

// A FAT32 volume whose FSInfo sector other systems may have left in any
// state, written with its whole FAT checked or vouched for by the note of an
// earlier write of LOGO.SYS.
class FatVolumeFsInfo : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        MustRun("mkfs.fat -C " + Quote(image_) + " 34000 -F 32 -s 1 >/dev/null");
        WriteFile(dir_ / "host", Noise(9000, 1));
        Mcopy(image_, 0, dir_ / "host", "::LOGO.SYS");
        WriteFile(dir_ / "host", other_);
        Mcopy(image_, 0, dir_ / "host", "::OTHER.BIN");
        if (GetParam()) {
            const auto image = DiskImage::Open(image_, disk_image::ImageAccess::kReadWrite);
            image->volume().ReplaceFile({}, "LOGO.SYS", 9000, SourceOf(Noise(9000, 2)));
            note_ = image->volume().TableNote();
            ASSERT_FALSE(note_.empty());
        }
        const std::string bytes = Slurp(image_);
        fsinfo_at_ =
            (static_cast<std::uint8_t>(bytes[48]) | (static_cast<std::uint8_t>(bytes[49]) << 8)) *
            512;
        pristine_ = Slurp(image_);
    }

    // Sets FSInfo's free count (at 488) or next-free hint (at 492).
    void SetFsInfo(std::size_t field, std::uint32_t value) const {
        test_support::Patch(
            image_, fsinfo_at_ + field,
            std::string{static_cast<char>(value), static_cast<char>(value >> 8),
                        static_cast<char>(value >> 16), static_cast<char>(value >> 24)});
    }

    // Replaces LOGO.SYS with `contents` as a run would after the write of SetUp.
    void Replace(const std::string& contents) const {
        const auto image = DiskImage::Open(image_, disk_image::ImageAccess::kReadWrite);
        if (GetParam()) {
            image->volume().VouchForTable(note_);
        }
        image->volume().ReplaceFile({}, "LOGO.SYS", contents.size(), SourceOf(contents));
    }

    std::uint64_t FreeBytes() const {
        return DiskImage::Open(image_, disk_image::ImageAccess::kReadOnly)->volume().free_bytes();
    }

    TempDir dir_;
    fs::path image_ = dir_ / "volume.img";
    std::string other_ = Noise(5000, 3);
    std::string note_;
    std::string pristine_;
    std::uint64_t fsinfo_at_ = 0;
};

TEST_P(FatVolumeFsInfo, AnyHintOrFreeCountLeavesAVolumeFsckFindsClean) {
    constexpr std::size_t kCount = 488;
    constexpr std::size_t kHint = 492;
    std::uint32_t logo_cluster = 0;
    {
        const auto image = DiskImage::Open(image_, disk_image::ImageAccess::kReadOnly);
        logo_cluster = image->volume().Find({}, "LOGO.SYS")->first_cluster;
    }
    const struct {
        const char* name;
        std::size_t field;
        std::uint32_t value;
    } cases[] = {
        {"hint past the end", kHint, 0x0FFFFFF0},
        {"hint at a taken cluster", kHint, logo_cluster},
        {"hint unknown", kHint, 0xFFFFFFFF},
        {"free count unknown", kCount, 0xFFFFFFFF},
        {"free count past the cluster count", kCount, 0x7FFFFFFF},
        {"free count below what is free", kCount, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(image_, pristine_);
        SetFsInfo(c.field, c.value);
        const std::string contents = Noise(20000, 4);
        Replace(contents);
        EXPECT_EQ(FsckFindings(image_), std::vector<std::string>{});
        EXPECT_TRUE(SameBytes(Mtype(image_, 0, "::LOGO.SYS").output, contents));
        EXPECT_TRUE(SameBytes(Mtype(image_, 0, "::OTHER.BIN").output, other_));
    }
}

// The search for free clusters starts at FSInfo's hint, in the middle of the
// free space here, and goes round to the start: a file that takes every
// free cluster fits, and one a byte larger is refused (the old file's
// clusters still count as taken) and the image left as it was.
TEST_P(FatVolumeFsInfo, TheSearchFromTheHintGoesRoundTheWholeTable) {
    const std::uint64_t free_bytes = FreeBytes();
    for (const std::uint64_t extra : {std::uint64_t{0}, std::uint64_t{1}}) {
        SCOPED_TRACE(extra == 0 ? "exactly the free space" : "a byte more");
        WriteFile(image_, pristine_);
        SetFsInfo(492, 40000);
        const std::string contents = Noise(static_cast<std::size_t>(free_bytes + extra), 5);
        if (extra == 0) {
            Replace(contents);
            EXPECT_EQ(FsckFindings(image_), std::vector<std::string>{});
            EXPECT_TRUE(SameBytes(Mtype(image_, 0, "::LOGO.SYS").output, contents));
            EXPECT_TRUE(SameBytes(Mtype(image_, 0, "::OTHER.BIN").output, other_));
        } else {
            const std::string before = Slurp(image_);
            try {
                Replace(contents);
                ADD_FAILURE() << "written";
            } catch (const ImageError& e) {
                EXPECT_EQ(e.reason(), Reason::kNoSpace) << e.what();
            }
            EXPECT_TRUE(Slurp(image_) == before) << "the image changed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FatVolumeFsInfo, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& vouched) {
                             return std::string(vouched.param ? "VouchedFor" : "CheckedWhole");
                         });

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
    const auto opened = DiskImage::Open(image, disk_image::ImageAccess::kReadWrite);
    try {
        opened->volume().ReplaceFile({}, "LOGO.SYS", 1, SourceOf("y"));
        ADD_FAILURE() << "written";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.reason(), Reason::kDirectoryFull) << e.what();
        EXPECT_NE(std::string(e.what()).find("cannot grow"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(Slurp(image) == before);
}

// A FAT32 root folder is a cluster chain: full, it grows by a zeroed cluster
// for the new entry, which fsck.fat finds clean and mtools reads, and a cut
// at any write of that replacement is whole old (no file) or whole new once
// the next run has repaired it. The cluster it grows by lies next to the
// root, its FAT entry in the same sector as the root's; or, behind a large
// file, 4 KiB of FAT away: the link to it and its end mark then lie in
// different sectors (and pages) of the FAT, which a cut may separate.
class FatVolumeRootGrowth : public testing::TestWithParam<std::pair<const char*, std::size_t>> {};

TEST_P(FatVolumeRootGrowth, FullChainedRootGrowsByACluster) {
    TempDir dir;
    const fs::path image = dir / "full.img";
    // 512-byte clusters: the root's one cluster holds 16 entries.
    MustRun("mkfs.fat -C " + Quote(image) + " 34000 -F 32 -s 1 >/dev/null");
    WriteFile(dir / "one", "x");
    std::vector<std::string> names;
    if (const std::size_t filler_bytes = GetParam().second; filler_bytes > 0) {
        WriteFile(dir / "filler", Noise(filler_bytes, 32));
        names.push_back("FILLER.BIN");
        Mcopy(image, 0, dir / "filler", "::FILLER.BIN");
    }
    // The root's first cluster (cluster 2, right after the FATs), slot by slot.
    const auto root_slots_taken = [&] {
        const std::string bytes = Slurp(image);
        const auto le = [&](std::size_t at, int width) {
            std::uint32_t v = 0;
            for (int i = width - 1; i >= 0; --i) {
                v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
            }
            return v;
        };
        const std::size_t root = (le(14, 2) + le(16, 1) * le(36, 4)) * 512;
        int taken = 0;
        for (std::size_t slot = 0; slot < 16; ++slot) {
            taken += bytes[root + slot * 32] != 0 ? 1 : 0;
        }
        return taken;
    };
    while (root_slots_taken() < 16) {
        names.push_back("F" + std::to_string(names.size()) + ".TXT");
        Mcopy(image, 0, dir / "one", "::" + names.back());
    }
    const std::string before = Slurp(image);
    const std::string contents = Noise(3000, 31);
    {
        const auto probe = DiskImage::Open(image, disk_image::ImageAccess::kReadWrite);
        EXPECT_NO_THROW(probe->volume().CheckReplacement({}, "NEW.SYS", contents.size()));
    }
    const RecordedReplacement replaced = RecordReplacement(before, "NEW.SYS", contents);
    EXPECT_EQ(replaced.flushes, 3) << "zeroed cluster and end marks, links, entry: one flush each";
    // The cluster the root grows by, from the record's "grow" line.
    const std::size_t grow_line = replaced.record.find("grow ");
    ASSERT_NE(grow_line, std::string::npos);
    const std::uint64_t grown = std::stoull(replaced.record.substr(grow_line + 5));
    EXPECT_EQ(grown * 4 / 4096 > 0, GetParam().second > 0) << "grown cluster " << grown;

    const fs::path pristine = dir / "pristine.img";
    MustRun("cp --sparse=always " + Quote(image) + " " + Quote(pristine));
    for (const auto& write : replaced.writes) {
        test_support::Patch(image, write.offset_bytes, write.bytes);
    }
    EXPECT_EQ(FsckFindings(image), std::vector<std::string>{});
    EXPECT_TRUE(SameBytes(Mtype(image, 0, "::NEW.SYS").output, contents));
    const std::string listing = MustRun(Mtools("mdir", image, 0, "-b ::"));
    EXPECT_NE(listing.find("NEW.SYS"), std::string::npos) << listing;

    ExpectEveryCrashStateRepairs(image, pristine, replaced, replaced.record, AcceptableMidway, [&] {
        const test_support::ShellResult typed = Mtype(image, 0, "::NEW.SYS");
        EXPECT_TRUE(typed.status != 0 || typed.output == contents)
            << "torn file: " << typed.output.size() << " bytes";
        // The root stays readable to its end.
        const test_support::ShellResult root =
            test_support::Shell(Mtools("mdir", image, 0, "-b ::"));
        EXPECT_TRUE(root.status == 0 && root.output.find(names.back()) != std::string::npos)
            << root.output;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Places, FatVolumeRootGrowth,
    testing::Values(std::make_pair("NextToTheRoot", std::size_t{0}),
                    std::make_pair("FourKiBOfFatAway", std::size_t{1030 * 512})),
    [](const testing::TestParamInfo<std::pair<const char*, std::size_t>>& place) {
        return std::string(place.param.first);
    });
