// SPDX-License-Identifier: GPL-3.0-or-later
// A FAT12/16/32 volume: its reading calls, and a replacement put together
// from its plan and steps (fat_replacement.h). The contracts, and the order
// of writes that keeps a replacement whole or absent, are in fat_volume.h.
#include "fat/fat_volume.h"

#include <algorithm>
#include <ctime>
#include <sstream>

#include "fat_boot_sector.h"
#include "fat_folders.h"
#include "fat_replacement.h"
#include "fat_table.h"

namespace fat {

// Packs local time into the two 16-bit FAT fields. The year has seven bits counted from 1980,
// hence the clamp to 2107; the other parts are left as they are. A time of 13:45:30 becomes 13 <<
// 11 | 45 << 5 | 15 = 0x6DAF. Seconds are stored halved, and a leap second of 60 is held at 59 so
// that the field does not reach 30.
DosTimestamp DosTimestamp::Now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    DosTimestamp stamp;
    const int year = std::clamp(local.tm_year + 1900, 1980, 2107);
    stamp.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) |
                                            local.tm_mday);
    stamp.time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                            (std::min(local.tm_sec, 59) / 2));
    return stamp;
}

// Holds the state that the public calls share: the geometry, the cached table, and what is known
// of the table's condition. The constructor fails on a boot sector or image size it cannot accept,
// so an Impl that exists has a checked geometry.
class FatVolume::Impl {
public:
    explicit Impl(BlockDevice& device)
        : device_(device), g_(ReadGeometry(device)), table_(device, g_) {}

    VolumeParts parts() const { return {device_, g_, table_}; }
    const Geometry& geometry() const { return g_; }
    const FatTable& table() const { return table_; }
    BlockDevice& device() const { return device_; }

    // The failed write is reported ahead of read-only access. Nothing clears poisoned_, so only a
    // new volume object can write again.
    void CheckWritable() const {
        if (poisoned_) {
            Fail(Reason::kIo, "an earlier write to this image failed; open it again");
        }
        if (!device_.writable()) {
            Fail(Reason::kAccessDenied, "the image is open read-only");
        }
    }

    // The log is borrowed, not owned: it must outlive its use here. Null turns logging and repair
    // off.
    void UseIntentLog(IntentLog* log) { log_ = log; }

    // Returns nothing when there is no log or no pending record, and does so before asking for
    // write access. A read-only image therefore fails here only if there is something to repair.
    std::optional<RepairOutcome> RepairInterrupted() {
        if (log_ == nullptr) {
            return std::nullopt;
        }
        const std::optional<std::string> record = log_->Pending();
        if (!record) {
            return std::nullopt;
        }
        CheckWritable();
        // A repair writes what no note foresaw.
        sound_.reset();
        RepairOutcome outcome;
        try {
            outcome = FinishInterrupted(parts(), *record);
        } catch (const ImageError& e) {
            // A kCorrupt error leaves the volume open to further writes; any other ImageError
            // closes it to them. In both cases the record is not dropped, so the next attempt
            // meets it again.
            if (e.reason() != Reason::kCorrupt) {
                poisoned_ = true;
            }
            throw;
        }
        log_->Drop();
        return outcome;
    }

    // Plans first, then writes in a fixed order: record, contents, new chain, folder entry,
    // release of the old chain. The steps hand their results on through the plan.
    void Replace(const DirPath& path, std::string_view name, std::uint64_t size_bytes,
                 const ByteSource& source, DosTimestamp stamp) {
        CheckWritable();
        // A pending repair comes before planning, so that the plan is drawn from the repaired
        // volume. It also has to come before Keep, which puts this replacement's own record in the
        // log.
        RepairInterrupted();
        ReplacementPlan plan = PlanTarget(parts(), path, name, size_bytes);
        PlanSpace(parts(), plan, stamp, sound_);
        // The record is kept before the first write to the volume, so an interruption at any later
        // point leaves RepairInterrupted something to go by.
        if (log_ != nullptr) {
            log_->Keep(IntentRecord(g_, plan));
        }
        // Until the contents are chained nothing refers to them: a failure
        // leaves the volume as it was, and the record nothing to do.
        try {
            WriteContents(parts(), plan, source);
        } catch (...) {
            if (log_ != nullptr) {
                log_->Drop();
            }
            throw;
        }
        // The new chain is complete before the entry leads to it, and the old one is freed only
        // when the entry has let go of it. After a failure in here the record stays in the log,
        // unlike above, because the volume may be changed in part and a later repair needs it.
        try {
            ChainNewClusters(parts(), plan);
            WriteEntry(parts(), plan);
            FreeOldChain(parts(), plan);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
        if (log_ != nullptr) {
            log_->Drop();
        }
        // The table was sound (checked or vouched for) and the write kept
        // it so: it took only free clusters no link led to and freed a
        // chain no other link led into. Nothing leads to the new first
        // cluster either.
        sound_ = SoundTable{plan.new_chain.empty() ? 0 : plan.new_chain.front()};
    }

    // Runs the planning half of Replace and throws the plan away, which is why an empty timestamp
    // will do. Without a size only the target is checked, as the space cannot be judged. Unlike
    // Replace, this does not finish a pending repair first.
    void CheckReplacement(const DirPath& path, std::string_view name,
                          std::optional<std::uint64_t> size_bytes) const {
        CheckWritable();
        ReplacementPlan plan = PlanTarget(parts(), path, name, size_bytes.value_or(0));
        if (size_bytes) {
            PlanSpace(parts(), plan, DosTimestamp{}, sound_);
        }
    }

    // Writes down what is known of the table so that a later session can pass it to VouchForTable.
    // A volume with serial 7, 2,880 sectors, 2,847 clusters and start 34 gives "fat-table-sound-1
    // 7 2880 2847 34". There is no note after a failed write, nor after a repair until the next
    // replacement succeeds.
    std::string TableNote() const {
        if (!sound_ || poisoned_) {
            return "";
        }
        return std::string(kNoteTag) + ' ' + std::to_string(g_.volume_serial) + ' ' +
               std::to_string(g_.total_sectors) + ' ' + std::to_string(g_.cluster_count) + ' ' +
               std::to_string(sound_->unlinked_start);
    }

    // Takes over a note made by TableNote. One that does not parse or does not match is ignored
    // without an error, and sound_ stays as it was. The comparison covers the volume's identity
    // and size, not its contents: the caller must know that the table has not changed since the
    // note was made.
    void VouchForTable(const std::string& note) {
        std::istringstream fields(note);
        std::string tag;
        std::uint64_t serial = 0;
        std::uint64_t total_sectors = 0;
        std::uint64_t cluster_count = 0;
        std::uint64_t start = 0;
        fields >> tag >> serial >> total_sectors >> cluster_count >> start;
        if (!fields.fail() && tag == kNoteTag && serial == g_.volume_serial &&
            total_sectors == g_.total_sectors && cluster_count == g_.cluster_count &&
            (start == 0 || (start >= 2 && start <= g_.max_cluster()))) {
            sound_ = SoundTable{static_cast<std::uint32_t>(start)};
        }
    }

private:
    // A note counts only under this exact tag, so a change in the fields or their meaning calls
    // for a new one. It must contain no blank, because the fields are split at blanks.
    static constexpr const char* kNoteTag = "fat-table-sound-1";

    // Static because it runs while the members are still being initialised. The size is tested
    // before the read, so that the 512 bytes asked for exist.
    static Geometry ReadGeometry(BlockDevice& device) {
        if (device.size_bytes() < 512) {
            Fail(Reason::kCorrupt, "the volume is shorter than one sector");
        }
        Bytes sector(512);
        device.Read(0, Writable(sector.data(), sector.size()));
        Geometry g;
        const std::string problem = ParseBootSector(sector.data(), g);
        if (!problem.empty()) {
            Fail(Reason::kUnsupportedFormat, "the boot sector does not validate: " + problem);
        }
        // Widened before multiplying: 8,388,608 sectors of 512 bytes already make 4 GiB, one more
        // than 32 bits can hold. An image longer than its volume is accepted.
        const std::uint64_t volume_bytes =
            static_cast<std::uint64_t>(g.total_sectors) * g.bytes_per_sector;
        if (volume_bytes > device.size_bytes()) {
            Fail(Reason::kCorrupt, "the image is truncated: the volume needs " +
                                       WithThousands(volume_bytes) + " bytes, the image holds " +
                                       WithThousands(device.size_bytes()));
        }
        return g;
    }

    BlockDevice& device_;
    // Must stay declared before table_: members are initialised in this order, and the table is
    // built from the geometry.
    Geometry g_;
    // Mutable so that parts(), a const method, can hand out a table that the replacement steps may
    // change.
    mutable FatTable table_;
    IntentLog* log_ = nullptr;
    std::optional<SoundTable> sound_;  // vouched for, or kept so by our writes
    bool poisoned_ = false;            // a write failed half-way: memory and image may differ
};

// ---------------------------------------------------------------- readers

FatFileReader::FatFileReader(const FatVolume& volume, std::uint32_t first_cluster,
                             std::uint32_t size_bytes)
    : volume_(&volume),
      first_cluster_(first_cluster),
      size_bytes_(size_bytes),
      cluster_(first_cluster) {}

// Positions beyond the end are held at the size. Links lead only forward, so a seek to an earlier
// cluster restarts from the first, while a forward one leaves the walking to Read. In clusters of
// 4,096 with the reader on index 5, position 8,192 has index 2 and restarts; 24,576 has index 6
// and does not.
void FatFileReader::Seek(std::uint32_t position) {
    position = std::min(position, size_bytes_);
    const std::uint32_t cluster_bytes = volume_->impl_->geometry().cluster_bytes();
    if (position / cluster_bytes < cluster_index_) {
        cluster_ = first_cluster_;
        cluster_index_ = 0;
    }
    position_ = position;
}

// Fills as much of the buffer as the file still has and returns the count, which is 0 at the end.
// The position moves on only after each device read has returned.
std::size_t FatFileReader::Read(std::span<std::byte> out) {
    const FatVolume::Impl& v = *volume_->impl_;
    const Geometry& g = v.geometry();
    const FatTable& table = v.table();
    const std::uint32_t cluster_bytes = g.cluster_bytes();
    std::size_t done = 0;
    while (done < out.size() && position_ < size_bytes_) {
        // Follow the chain to the cluster holding the position; the walk is
        // bounded by the file's size, so a loop cannot hang it.
        const std::uint32_t index = position_ / cluster_bytes;
        while (cluster_index_ < index) {
            const std::uint32_t next = table.Get(cluster_);
            if (!table.IsNext(next)) {
                Fail(Reason::kCorrupt, "a file's cluster chain ends before its size");
            }
            cluster_ = next;
            ++cluster_index_;
        }
        // The walk above checks the links it follows, but not the first cluster, which is used
        // here without one when the position lies in it.
        if (!table.IsNext(cluster_)) {
            Fail(Reason::kCorrupt,
                 "a file starts at cluster " + std::to_string(cluster_) + ", outside the volume");
        }
        // Read on through clusters that follow one another on disk.
        const std::uint32_t in_cluster = position_ % cluster_bytes;
        std::uint64_t span_bytes = cluster_bytes - in_cluster;
        std::uint32_t last = cluster_;
        const std::uint64_t wanted =
            std::min<std::uint64_t>(out.size() - done, size_bytes_ - position_);
        std::uint32_t extra_clusters = 0;
        // Extends the read while the next link is the neighbouring cluster. Take clusters 5, 6, 9
        // of 4,096 bytes, position 1,000 and 10,000 bytes wanted: the span grows from 3,096 to
        // 7,192 and stops at 9. The next round starts at position 8,192, follows the link to 9 and
        // reads the other 2,808.
        while (span_bytes < wanted) {
            const std::uint32_t next = table.Get(last);
            if (next != last + 1 || !table.IsNext(next)) {
                break;
            }
            last = next;
            ++extra_clusters;
            span_bytes += cluster_bytes;
        }
        const auto n = static_cast<std::size_t>(std::min(span_bytes, wanted));
        v.device().Read(g.ClusterOffset(cluster_) + in_cluster, out.subspan(done, n));
        done += n;
        position_ += static_cast<std::uint32_t>(n);
        // Stay on the last cluster read unless the position moved past it.
        cluster_ = last;
        cluster_index_ += extra_clusters;
    }
    return done;
}

// ---------------------------------------------------------------- FatVolume

FatVolume::FatVolume(BlockDevice& device) : impl_(std::make_unique<Impl>(device)) {}
// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
FatVolume::~FatVolume() = default;

FatType FatVolume::type() const {
    return impl_->geometry().type;
}
std::uint32_t FatVolume::bytes_per_cluster() const {
    return impl_->geometry().cluster_bytes();
}
std::string FatVolume::description() const {
    return impl_->geometry().Describe();
}

std::vector<DirEntry> FatVolume::List(const DirPath& folder) const {
    std::vector<DirEntry> entries;
    for (FoundEntry& found : LoadFolder(impl_->parts(), folder).entries) {
        entries.push_back(std::move(found.entry));
    }
    return entries;
}

// The entry is copied into the result, so it does not depend on the loaded folder, which ends with
// this call.
std::optional<DirEntry> FatVolume::Find(const DirPath& folder, std::string_view name) const {
    const Folder loaded = LoadFolder(impl_->parts(), folder);
    const FoundEntry* found = loaded.Find(name);
    if (found == nullptr) {
        return std::nullopt;
    }
    return found->entry;
}

// Checks the whole chain before handing out a reader, so a short or looping chain is reported on
// opening and not halfway through the data. The reader keeps a pointer to this volume, which must
// outlive it. It also keeps the first cluster found now, so a file replaced in the meantime has to
// be opened again.
FatFileReader FatVolume::OpenFile(const DirPath& folder, std::string_view name) const {
    const std::optional<DirEntry> entry = Find(folder, name);
    if (!entry) {
        Fail(Reason::kNotFound, "there is no file " + JoinPath(folder, name));
    }
    if (entry->is_directory()) {
        Fail(Reason::kIsADirectory, JoinPath(folder, name) + " is a folder");
    }
    const Geometry& g = impl_->geometry();
    // This comes before CheckFileChain, which reserves room for as many clusters as the size calls
    // for. The test limits that to the clusters the volume has.
    if (entry->size_bytes > static_cast<std::uint64_t>(g.cluster_count) * g.cluster_bytes()) {
        Fail(Reason::kCorrupt, JoinPath(folder, name) + " is larger than the volume");
    }
    impl_->table().CheckFileChain(entry->first_cluster, entry->size_bytes, JoinPath(folder, name));
    return FatFileReader(*this, entry->first_cluster, entry->size_bytes);
}

// Holds the whole file in memory, sized from its entry and cut to what was read.
std::vector<std::byte> FatVolume::ReadFile(const DirPath& folder, std::string_view name) const {
    FatFileReader reader = OpenFile(folder, name);
    std::vector<std::byte> bytes(reader.size_bytes());
    const std::size_t got = reader.Read(bytes);
    bytes.resize(got);
    return bytes;
}

void FatVolume::ReplaceFile(const DirPath& folder, std::string_view name, std::uint64_t size_bytes,
                            const ByteSource& source, DosTimestamp stamp) {
    impl_->Replace(folder, name, size_bytes, source, stamp);
}

void FatVolume::CheckReplacement(const DirPath& folder, std::string_view name,
                                 std::optional<std::uint64_t> size_bytes) const {
    impl_->CheckReplacement(folder, name, size_bytes);
}

void FatVolume::UseIntentLog(IntentLog* log) {
    impl_->UseIntentLog(log);
}

std::optional<RepairOutcome> FatVolume::RepairInterrupted() {
    return impl_->RepairInterrupted();
}

std::string FatVolume::TableNote() const {
    return impl_->TableNote();
}

void FatVolume::VouchForTable(const std::string& note) {
    impl_->VouchForTable(note);
}

// Streams the entire stored table on each call, since no count is kept. The product is 64-bit, as
// CountFree returns that width.
std::uint64_t FatVolume::free_bytes() const {
    return impl_->table().CountFree() * impl_->geometry().cluster_bytes();
}

}  // namespace fat
