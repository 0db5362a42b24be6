// SPDX-License-Identifier: GPL-3.0-or-later
// Replacing one file of a FAT volume whole: the checks made before anything
// is written (also asked alone, by a check that must agree with the run),
// the record of intent kept outside the image, and the steps in their crash
// order. The guarantees are in fat_volume.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fat_folders.h"

namespace fat {

// What a replacement will do, decided before its first write.
struct ReplacementPlan {
    std::string name;    // as asked for: a new entry's short name
    std::string target;  // "\FOLDER\NAME", for messages
    Folder folder;
    std::size_t slot = 0;                  // the entry's slot in the folder
    bool new_entry = false;                // no file of the name yet
    bool grows = false;                    // the folder is full and grows by a cluster
    std::vector<std::uint32_t> old_chain;  // the clusters freed at the end
    std::uint64_t size_bytes = 0;
    // Filled by the space check: the clusters the new contents go to, and
    // the one a full folder grows by (0: it has room).
    std::vector<std::uint32_t> new_chain;
    std::uint32_t grown_cluster = 0;
    // Free clusters before the write, and where the next search for free
    // ones is to start (FAT32's FSInfo keeps both).
    std::uint64_t free_before = 0;
    std::uint32_t next_free = 0;
    // The entry's sector as stored, and the 32 bytes it will hold.
    std::uint64_t entry_sector_offset = 0;
    std::size_t entry_in_sector = 0;
    std::array<std::uint8_t, kEntryBytes> old_entry{};
    std::array<std::uint8_t, kEntryBytes> new_entry_bytes{};
};

// The checks of the name, the folder and the entry: kAccessDenied,
// kIsADirectory, kInvalidName, kDirectoryFull (a full fixed root), kCorrupt.
ReplacementPlan PlanTarget(const VolumeParts& v, const DirPath& folder, std::string_view name,
                           std::uint64_t size_bytes);
// What the caller vouches for about the FAT before a plan: that it is as a
// replacement of ours left it. Such a table has no link that leaves the
// volume, lands on a free cluster or shares its target with another, and
// no link leads to `unlinked_start`, the first cluster of the file that
// replacement wrote (0: it wrote an empty file).
struct SoundTable {
    std::uint32_t unlinked_start = 0;
};

// The checks of the FAT and of the free space, and the clusters chosen:
// kCorrupt, kNoSpace. The whole table is checked unless `sound` vouches for
// it and for the old chain's first cluster; either way only the sectors
// the search for free clusters passes are read for it.
void PlanSpace(const VolumeParts& v, ReplacementPlan& plan, DosTimestamp stamp,
               const std::optional<SoundTable>& sound);

// The record of a plan, for the intent log, and the plan's steps.
std::string IntentRecord(const Geometry& g, const ReplacementPlan& plan);
void WriteContents(const VolumeParts& v, const ReplacementPlan& plan, const ByteSource& source);
void ChainNewClusters(const VolumeParts& v, const ReplacementPlan& plan);
void WriteEntry(const VolumeParts& v, const ReplacementPlan& plan);
void FreeOldChain(const VolumeParts& v, const ReplacementPlan& plan);

// Finishes or undoes the replacement `record` tells of, touching only what
// it names: when the entry holds the new contents the old chain is freed,
// when it still holds the old ones the new chain is (and a grown folder
// shrinks back); either way in every FAT copy. The chains are taken only
// as the entry names them: the old one is the one the old entry starts and
// sizes, the new one the new entry's. A record that does not match the
// volume (another volume, an entry that holds neither, chains its entries
// do not name, clusters another file now owns) is stale: nothing is
// written. Returns what was done. Throws kCorrupt when the FAT shows damage
// that is not ours.
RepairOutcome FinishInterrupted(const VolumeParts& v, const std::string& record);

}  // namespace fat
