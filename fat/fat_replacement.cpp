// SPDX-License-Identifier: GPL-3.0-or-later
// Replacing a file of a FAT volume: the plan and its checks, then the steps
// in their crash order. The contracts are in fat_replacement.h.
#include "fat_replacement.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>

#include "fat/byte_order.h"

namespace fat {
namespace {

// Replacement data goes to the image in pieces of this size at most.
constexpr std::size_t kDataChunkBytes = 1 << 20;
constexpr std::uint64_t kMaxFileBytes = 0xFFFFFFFFULL;

std::uint64_t ClustersFor(const Geometry& g, std::uint64_t size_bytes) {
    return (size_bytes + g.cluster_bytes() - 1) / g.cluster_bytes();
}

void PlanExistingEntry(const VolumeParts& v, const FoundEntry& existing, ReplacementPlan& plan) {
    const DirEntry& entry = existing.entry;
    if (entry.is_directory()) {
        Fail(Reason::kIsADirectory, plan.target + " is a folder");
    }
    if ((entry.attributes & kAttrReadOnly) != 0) {
        Fail(Reason::kAccessDenied, plan.target + " is read-only");
    }
    const std::uint64_t clusters = ClustersFor(v.g, entry.size_bytes);
    plan.old_chain = v.table.Chain(entry.first_cluster, clusters, plan.target);
    if (plan.old_chain.size() != clusters) {
        Fail(Reason::kCorrupt, plan.target + ": its cluster chain does not fit its size");
    }
    // Freeing a chain that holds a folder would lose the folder.
    std::vector<std::uint32_t> folder_clusters = plan.folder.clusters;
    std::sort(folder_clusters.begin(), folder_clusters.end());
    for (const std::uint32_t cluster : plan.old_chain) {
        if (cluster == v.g.root_cluster ||
            std::binary_search(folder_clusters.begin(), folder_clusters.end(), cluster)) {
            Fail(Reason::kCorrupt, plan.target + " shares clusters with a folder");
        }
    }
    plan.slot = existing.slot;
}

void PlanNewEntry(const VolumeParts& v, const FolderLocation& where, const DirPath& path,
                  ReplacementPlan& plan) {
    plan.new_entry = true;
    if (const std::optional<std::size_t> slot = plan.folder.FreeSlot()) {
        plan.slot = *slot;
        return;
    }
    // No free slot, though the folder ends before its last one: entries
    // follow its end, and an entry put after them (in a grown cluster, say)
    // would lie past the end where nobody looks for it.
    if (plan.folder.end_slot < plan.folder.slot_count()) {
        Fail(Reason::kCorrupt,
             "folder " + JoinPath(path) + " holds entries after its end; run fsck.fat or ScanDisk");
    }
    if (where.fixed_root) {
        Fail(Reason::kDirectoryFull,
             "the root folder is full: a FAT12 or FAT16 root folder holds " +
                 std::to_string(v.g.root_entries) +
                 " entries and cannot grow; delete a file from it, or make the file in a "
                 "subfolder");
    }
    if (plan.folder.bytes.size() + v.g.cluster_bytes() > kMaxFolderBytes) {
        Fail(Reason::kDirectoryFull,
             "folder " + JoinPath(path) + " is full: it holds as many entries as a folder can");
    }
    plan.grows = true;
    plan.slot = plan.folder.slot_count();
}

// The 32 bytes the entry will hold: an existing file keeps its names and
// attributes (the archive bit set, as on every write in Windows); a new one
// gets `name` upper-cased as its short name and no long name.
void PlanEntryBytes(const VolumeParts& v, std::string_view name, DosTimestamp stamp,
                    ReplacementPlan& plan) {
    const std::uint32_t bytes_per_sector = v.g.bytes_per_sector;
    if (plan.grows) {
        plan.entry_sector_offset = v.g.ClusterOffset(plan.grown_cluster);
        plan.entry_in_sector = 0;
        plan.old_entry.fill(0);
    } else {
        const std::size_t entry_at = plan.slot * kEntryBytes;
        plan.entry_sector_offset = plan.folder.sector_offsets[entry_at / bytes_per_sector];
        plan.entry_in_sector = entry_at % bytes_per_sector;
        std::memcpy(plan.old_entry.data(), &plan.folder.bytes[entry_at], kEntryBytes);
    }
    plan.new_entry_bytes = plan.old_entry;
    std::uint8_t* e = plan.new_entry_bytes.data();
    if (plan.new_entry) {
        const auto short_name = ShortNameBytes(name);
        std::memset(e, 0, kEntryBytes);
        std::memcpy(e, short_name->data(), short_name->size());
        e[11] = kAttrArchive;
        Put16(e + 14, stamp.time);  // made
        Put16(e + 16, stamp.date);
    } else {
        e[11] |= kAttrArchive;
    }
    const std::uint32_t first = plan.new_chain.empty() ? 0 : plan.new_chain.front();
    Put16(e + 18, stamp.date);  // last access
    if (v.g.type == FatType::kFat32) {
        Put16(e + 20, first >> 16);  // elsewhere the field is not ours to write
    }
    Put16(e + 22, stamp.time);
    Put16(e + 24, stamp.date);
    Put16(e + 26, first & 0xFFFF);
    Put32(e + 28, static_cast<std::uint32_t>(plan.size_bytes));
}

}  // namespace

ReplacementPlan PlanTarget(const VolumeParts& v, const DirPath& path, std::string_view name,
                           std::uint64_t size_bytes) {
    ReplacementPlan plan;
    plan.name = name;
    plan.target = JoinPath(path, name);
    plan.size_bytes = size_bytes;
    if (size_bytes > kMaxFileBytes) {
        Fail(Reason::kNoSpace, plan.target + ": FAT files hold at most 4 GiB - 1 byte");
    }
    const FolderLocation where = ResolveFolder(v, path);
    plan.folder = ReadFolder(v, where, "folder " + JoinPath(path));
    if (const FoundEntry* existing = plan.folder.Find(name)) {
        PlanExistingEntry(v, *existing, plan);
    } else {
        if (!ShortNameBytes(name)) {
            Fail(Reason::kInvalidName, plan.target + ": only 8.3 names can be created in an image");
        }
        PlanNewEntry(v, where, path, plan);
    }
    return plan;
}

namespace {

// Free clusters before the write: the survey's count when the whole table
// was read; else FSInfo's, when it is plausible (a count, not "unknown", no
// more than the volume's clusters and no fewer than the search just found
// free). A table vouched for was last written by a replacement of ours,
// which left the count exact, so an implausible one means FSInfo was
// changed behind the table's back: then the table is counted, streamed, as
// "unknown" (which Windows and fsck.fat accept) would leave fsck.fat a
// finding to report, and the case is too rare to be worth that.
std::uint64_t FreeBefore(const VolumeParts& v, const FsInfo& fsinfo, const FatTable::Survey* survey,
                         std::uint64_t found) {
    if (survey != nullptr) {
        return survey->free_count;
    }
    if (!fsinfo.present()) {
        return found;  // no count to keep (FAT12/16): the clusters found will do
    }
    const std::uint32_t stored = fsinfo.free_count();
    if (stored != FsInfo::kUnknown && stored <= v.g.cluster_count && stored >= found) {
        return stored;
    }
    return v.table.CountFree();
}

}  // namespace

void PlanSpace(const VolumeParts& v, ReplacementPlan& plan, DosTimestamp stamp,
               const std::optional<SoundTable>& sound) {
    // A table vouched for needs only the one fact a sound table does not
    // give: that no other chain leads into the old one's first cluster.
    const bool vouched =
        sound && (plan.old_chain.empty() || plan.old_chain.front() == sound->unlinked_start);
    std::optional<FatTable::Survey> survey;
    if (!vouched) {
        survey = v.table.SurveyForWriting();
        if (!plan.old_chain.empty() && survey->linked_to[plan.old_chain.front()]) {
            Fail(Reason::kCorrupt,
                 "the file's first cluster is also inside another chain: run fsck.fat or "
                 "ScanDisk on the image");
        }
    }
    const std::uint64_t data_clusters = ClustersFor(v.g, plan.size_bytes);
    const std::uint64_t needed = data_clusters + (plan.grows ? 1 : 0);
    // The search starts where FSInfo says the last one ended, and so stays
    // short on a volume filled from its start; fewer clusters than needed
    // means it went round the whole table, so "no space" is exact.
    const FsInfo fsinfo(v.device, v.g);
    const std::vector<std::uint32_t> found =
        v.table.FindFree(fsinfo.next_free(), needed, survey ? &survey->free : nullptr);
    if (found.size() < needed) {
        Fail(Reason::kNoSpace,
             plan.target + ": " + WithThousands(plan.size_bytes) + " bytes" +
                 (plan.grows ? " and a cluster more for the full folder" : "") + " do not fit in " +
                 WithThousands(found.size() * v.g.cluster_bytes()) + " bytes free");
    }
    plan.free_before = FreeBefore(v, fsinfo, survey ? &*survey : nullptr, found.size());
    plan.next_free = found.empty() ? fsinfo.next_free() : found.back();
    auto next = found.begin();
    if (plan.grows) {
        plan.grown_cluster = *next++;
    }
    plan.new_chain.assign(next, found.end());
    std::vector<std::uint32_t> touched = plan.new_chain;
    touched.insert(touched.end(), plan.old_chain.begin(), plan.old_chain.end());
    if (plan.grows) {
        touched.push_back(plan.grown_cluster);
        touched.push_back(plan.folder.clusters.back());
    }
    // The sectors about to be written to every copy, and their neighbours:
    // a tool that wrote one copy alone near them shows there too.
    std::set<std::uint32_t> sectors = v.table.SectorsOf(touched);
    for (const std::uint32_t sector : std::set<std::uint32_t>(sectors)) {
        if (sector > 0) {
            sectors.insert(sector - 1);
        }
        if (sector + 1 < v.g.sectors_per_fat) {
            sectors.insert(sector + 1);
        }
    }
    v.table.CheckCopiesAgree(sectors);
    PlanEntryBytes(v, plan.name, stamp, plan);
}

void WriteContents(const VolumeParts& v, const ReplacementPlan& plan, const ByteSource& source) {
    // Whatever the source throws (even an ImageError of its own) is a
    // source failure.
    const auto pull = [&](std::span<std::byte> buffer) {
        try {
            return source(buffer);
        } catch (const std::exception& e) {
            Fail(Reason::kSourceFailed, plan.target + ": " + e.what());
        }
    };
    const std::uint32_t cluster_bytes = v.g.cluster_bytes();
    Bytes buffer;
    if (plan.grows) {
        buffer.assign(cluster_bytes, 0);
        v.device.Write(v.g.ClusterOffset(plan.grown_cluster),
                       Readable(buffer.data(), buffer.size()));
    }
    const std::vector<std::uint32_t>& chain = plan.new_chain;
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < chain.size();) {
        std::size_t run = 1;
        while (i + run < chain.size() && chain[i + run] == chain[i] + run &&
               (run + 1) * cluster_bytes <= kDataChunkBytes) {
            ++run;
        }
        buffer.assign(run * cluster_bytes, 0);
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), plan.size_bytes - written));
        std::size_t got = 0;
        while (got < want) {
            const std::size_t n = pull(Writable(buffer.data() + got, want - got));
            if (n == 0) {
                Fail(Reason::kSourceFailed, plan.target + ": the source ended after " +
                                                WithThousands(written + got) + " of " +
                                                WithThousands(plan.size_bytes) + " bytes");
            }
            got += std::min(n, want - got);
        }
        v.device.Write(v.g.ClusterOffset(chain[i]), Readable(buffer.data(), buffer.size()));
        written += got;
        i += run;
    }
    std::uint8_t extra = 0;
    if (pull(Writable(&extra, 1)) != 0) {
        Fail(Reason::kSourceFailed, plan.target + ": the source gave more than " +
                                        WithThousands(plan.size_bytes) + " bytes");
    }
}

// The flushes below are the ones the crash order needs, each named by what
// it keeps from reaching the disk before what it follows.
void ChainNewClusters(const VolumeParts& v, const ReplacementPlan& plan) {
    const std::vector<std::uint32_t>& chain = plan.new_chain;
    const std::uint64_t free_after = plan.free_before - chain.size() - (plan.grows ? 1 : 0);
    if (plan.grows) {
        // The folder's last cluster is to link to the grown one. A link and
        // the cluster it leads to may lie in different sectors, which reach
        // the disk in any order until a flush: one that got there alone
        // would run the folder into a free cluster. So every new cluster is
        // an end of chain on disk first, and the flush also puts the grown
        // cluster's zeros there before the FAT makes it part of the folder
        // (its old bytes would read as entries).
        v.table.Set(plan.grown_cluster, v.table.EndMark());
        for (const std::uint32_t cluster : chain) {
            v.table.Set(cluster, v.table.EndMark());
        }
        v.table.WriteChanges();
        FsInfo(v.device, v.g).WriteFreeCount(free_after, plan.next_free);
        v.device.Flush();
        v.table.Set(plan.folder.clusters.back(), plan.grown_cluster);
    }
    // Without a folder to grow, no chain on disk leads into the new clusters
    // until the entry is written: their links and end marks go together, in
    // any order, and a cut among them leaves clusters no file owns.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        v.table.Set(chain[i], i + 1 < chain.size() ? chain[i + 1] : v.table.EndMark());
    }
    v.table.WriteChanges();
    if (!plan.grows) {
        FsInfo(v.device, v.g).WriteFreeCount(free_after, plan.next_free);
    }
    // The contents and the whole new chain are on disk before the entry
    // names them: an entry that got there first would name a torn file.
    v.device.Flush();
}

void WriteEntry(const VolumeParts& v, const ReplacementPlan& plan) {
    Bytes sector(v.g.bytes_per_sector);
    v.device.Read(plan.entry_sector_offset, Writable(sector.data(), sector.size()));
    std::memcpy(&sector[plan.entry_in_sector], plan.new_entry_bytes.data(), kEntryBytes);
    v.device.Write(plan.entry_sector_offset, Readable(sector.data(), sector.size()));
    // The entry is on disk before the old chain is freed (an old entry that
    // outlived it would name free clusters), and, for a new file, before
    // the intent record goes.
    v.device.Flush();
}

void FreeOldChain(const VolumeParts& v, const ReplacementPlan& plan) {
    if (plan.old_chain.empty()) {
        return;
    }
    for (const std::uint32_t cluster : plan.old_chain) {
        v.table.Set(cluster, 0);
    }
    v.table.WriteChanges();
    FsInfo(v.device, v.g)
        .WriteFreeCount(plan.free_before - plan.new_chain.size() - (plan.grows ? 1 : 0) +
                        plan.old_chain.size());
    // The old chain is free on disk before the intent record goes: a cut
    // after that leaves no clusters for nobody to free.
    v.device.Flush();
}

}  // namespace fat
