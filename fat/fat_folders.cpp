// SPDX-License-Identifier: GPL-3.0-or-later
// Folders of a FAT volume, read. The contracts are in fat_folders.h.
#include "fat_folders.h"

#include "fat/ascii_case.h"
#include "fat/byte_order.h"
#include "fat/short_name.h"
#include "fat_long_names.h"

namespace fat {
namespace {

bool Matches(const DirEntry& entry, std::string_view name) {
    return EqualsIgnoringCase(entry.short_name, name) ||
           (!entry.long_name.empty() && EqualsIgnoringCase(entry.long_name, name));
}

// Reads whole sectors, then trims: with 100 entries in 7 sectors of 512 bytes, 3584 bytes are read
// and 3200 kept. `clusters` stays empty, as this root has no chain in the FAT.
Folder ReadFixedRoot(const VolumeParts& v) {
    Folder folder;
    const std::uint64_t first = v.g.FixedRootOffset();
    folder.bytes.resize(static_cast<std::size_t>(v.g.root_dir_sectors) * v.g.bytes_per_sector);
    v.device.Read(first, Writable(folder.bytes.data(), folder.bytes.size()));
    for (std::uint32_t i = 0; i < v.g.root_dir_sectors; ++i) {
        // Kept in the order of `bytes`, so a byte position divided by the sector size indexes this
        // list; PlanEntryBytes finds an entry's sector on the device that way.
        folder.sector_offsets.push_back(first +
                                        static_cast<std::uint64_t>(i) * v.g.bytes_per_sector);
    }
    // Entries past the declared count are not part of the folder.
    folder.bytes.resize(static_cast<std::size_t>(v.g.root_entries) * kEntryBytes);
    return folder;
}

Folder ReadChainedFolder(const VolumeParts& v, std::uint32_t first_cluster,
                         const std::string& what) {
    Folder folder;
    const std::uint32_t cluster_bytes = v.g.cluster_bytes();
    // A folder's entry gives no size to check its chain against, so the bound comes from
    // kMaxFolderBytes, rounded up to whole clusters.
    const std::uint64_t max_clusters = (kMaxFolderBytes + cluster_bytes - 1) / cluster_bytes;
    folder.clusters = v.table.Chain(first_cluster, max_clusters, what);
    folder.bytes.resize(folder.clusters.size() * cluster_bytes);
    for (std::size_t i = 0; i < folder.clusters.size(); ++i) {
        const std::uint64_t at = v.g.ClusterOffset(folder.clusters[i]);
        v.device.Read(at, Writable(folder.bytes.data() + i * cluster_bytes, cluster_bytes));
        for (std::uint32_t s = 0; s < v.g.sectors_per_cluster; ++s) {
            folder.sector_offsets.push_back(at +
                                            static_cast<std::uint64_t>(s) * v.g.bytes_per_sector);
        }
    }
    return folder;
}

// One pass over the slots, with the long-name pieces gathered until the short entry they precede.
// `slot` is that short entry's own index, and the raw bytes stay as read for FreeSlot and
// PlanEntryBytes.
void ParseEntries(const Geometry& g, Folder& folder) {
    const std::size_t slots = folder.slot_count();
    // Stays at the slot count when no 0x00 is met; PlanNewEntry tells a full folder from one with
    // entries after its end by this.
    folder.end_slot = slots;
    LongNameRun long_name;
    for (std::size_t i = 0; i < slots; ++i) {
        const std::uint8_t* e = &folder.bytes[i * kEntryBytes];
        if (e[0] == 0x00) {
            folder.end_slot = i;
            break;
        }
        // A deleted slot ends the run, or pieces before it could be joined to a short entry after
        // it.
        if (e[0] == 0xE5) {
            long_name.Break();
            continue;
        }
        const std::uint8_t attributes = e[11];
        // Must come before the volume label test: 0x0F includes the label bit, so long-name pieces
        // would be skipped there as labels.
        if ((attributes & 0x3F) == 0x0F) {
            long_name.Add(e);
            continue;
        }
        // Taken even for a label, which resets the run; empty when the pieces are incomplete or
        // their checksum does not fit this short entry.
        std::string name = long_name.TakeFor(e);
        if ((attributes & kAttrVolumeLabel) != 0) {
            continue;
        }
        FoundEntry found;
        found.slot = i;
        found.entry.short_name = ShortNameText(e);
        found.entry.long_name = std::move(name);
        found.entry.attributes = attributes;
        found.entry.size_bytes = Le32(e + 28);
        // With 1 at offset 20 and 2 at offset 26, FAT32 gives cluster 65538; FAT12 and FAT16 give
        // 2, as the high half counts on FAT32 alone.
        found.entry.first_cluster =
            Le16(e + 26) |
            (g.type == FatType::kFat32 ? static_cast<std::uint32_t>(Le16(e + 20)) << 16 : 0);
        found.entry.write_time = Le16(e + 22);
        found.entry.write_date = Le16(e + 24);
        folder.entries.push_back(std::move(found));
    }
}

}  // namespace

// The pointer leads into `entries`, so it lasts only as long as this folder and its list stay
// unchanged.
const FoundEntry* Folder::Find(std::string_view name) const {
    for (const FoundEntry& found : entries) {
        if (Matches(found.entry, name)) {
            return &found;
        }
    }
    return nullptr;
}

// Prefers a deleted slot before the end, else takes the end slot itself. Overwriting the end mark
// moves the end to the next slot, so that one must be 0x00 too, or stale bytes there would turn
// into entries. Slots A, B, 00, 00 give 2; A, B, 00, X give nothing.
std::optional<std::size_t> Folder::FreeSlot() const {
    const std::size_t slots = slot_count();
    for (std::size_t i = 0; i < slots; ++i) {
        const std::uint8_t first = bytes[i * kEntryBytes];
        if (i < end_slot) {
            if (first == 0xE5) {
                return i;
            }
            continue;
        }
        const bool rest_empty = i + 1 >= slots || bytes[(i + 1) * kEntryBytes] == 0x00;
        if (first == 0x00 && rest_empty) {
            return i;
        }
        break;
    }
    return std::nullopt;
}

FolderLocation RootFolder(const Geometry& g) {
    FolderLocation root;
    if (g.type == FatType::kFat32) {
        root.first_cluster = g.root_cluster;
    } else {
        root.fixed_root = true;
    }
    return root;
}

Folder ReadFolder(const VolumeParts& v, const FolderLocation& where, const std::string& what) {
    Folder folder =
        where.fixed_root ? ReadFixedRoot(v) : ReadChainedFolder(v, where.first_cluster, what);
    ParseEntries(v.g, folder);
    return folder;
}

// Reads one folder for each part of the path; an empty path gives the root with nothing read.
FolderLocation ResolveFolder(const VolumeParts& v, const DirPath& path) {
    FolderLocation where = RootFolder(v.g);
    DirPath walked;
    for (const std::string& part : path) {
        const Folder folder = ReadFolder(v, where, "folder " + JoinPath(walked));
        const FoundEntry* found = folder.Find(part);
        // Added only after the read, so a read error names the parent and the errors below name
        // this part.
        walked.push_back(part);
        if (found == nullptr) {
            Fail(Reason::kNotFound, "there is no folder " + JoinPath(walked));
        }
        if (!found->entry.is_directory()) {
            Fail(Reason::kNotADirectory, JoinPath(walked) + " is a file, not a folder");
        }
        const std::uint32_t cluster = found->entry.first_cluster;
        // A ".." entry stores cluster 0 when the parent is the root, on FAT32 too; any other entry
        // with 0 has no folder to follow.
        if (cluster == 0 && found->entry.short_name == "..") {
            where = RootFolder(v.g);
        } else if (cluster == 0 || !v.table.IsNext(cluster)) {
            Fail(Reason::kCorrupt, "folder " + JoinPath(walked) + " starts at cluster " +
                                       std::to_string(cluster) + ", outside the volume");
        } else {
            where = FolderLocation{false, cluster};
        }
    }
    return where;
}

Folder LoadFolder(const VolumeParts& v, const DirPath& path) {
    return ReadFolder(v, ResolveFolder(v, path), "folder " + JoinPath(path));
}

std::string ShortNameText(const std::uint8_t* raw) {
    std::string base(reinterpret_cast<const char*>(raw), 8);
    std::string ext(reinterpret_cast<const char*>(raw + 8), 3);
    if (static_cast<std::uint8_t>(base[0]) == 0x05) {
        base[0] = static_cast<char>(0xE5);  // a name starting with 0xE5, stored escaped
    }
    // For an all-space field the search gives npos, and npos + 1 wraps to 0, so the whole field is
    // erased.
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

// "a.b" becomes A, seven spaces, B, two spaces. PlanTarget tests for an empty result before
// PlanEntryBytes dereferences one.
std::optional<std::array<std::uint8_t, 11>> ShortNameBytes(std::string_view name) {
    if (!IsValidShortName(name)) {
        return std::nullopt;
    }
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
    std::array<std::uint8_t, 11> raw;
    raw.fill(' ');
    // Neither loop checks lengths: the base must fit 8 bytes and the extension 3, which rests on
    // IsValidShortName above.
    for (std::size_t i = 0; i < base.size(); ++i) {
        raw[i] = static_cast<std::uint8_t>(AsciiUpper(base[i]));
    }
    for (std::size_t i = 0; i < ext.size(); ++i) {
        raw[8 + i] = static_cast<std::uint8_t>(AsciiUpper(ext[i]));
    }
    return raw;
}

}  // namespace fat
