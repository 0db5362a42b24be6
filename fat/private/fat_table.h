// SPDX-License-Identifier: GPL-3.0-or-later
// The file allocation table of a volume: one copy read through a small cache
// of pieces, so that memory stays flat whatever the volume's size; changes
// made in memory and written to every copy at once. The whole table is only
// ever read as a stream (the checks before a write the caller cannot vouch
// for, the free count when FSInfo's cannot be trusted, a repair).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fat_boot_sector.h"

namespace fat {

class FatTable {
public:
    // The copy numbered `copy` of the volume's FATs (the active one by default).
    FatTable(BlockDevice& device, const Geometry& g);
    FatTable(BlockDevice& device, const Geometry& g, std::uint32_t copy);

    // Entry `n` (2 to max_cluster), as changed in memory.
    std::uint32_t Get(std::uint32_t n) const;
    // Changes entry `n` in memory; WriteChanges puts it on the device.
    void Set(std::uint32_t n, std::uint32_t v);

    std::uint32_t EndMark() const;
    bool IsEnd(std::uint32_t v) const { return v >= EndMark() - 7; }
    bool IsBad(std::uint32_t v) const { return v == EndMark() - 8; }
    // A link to a cluster of the volume.
    bool IsNext(std::uint32_t v) const { return v >= 2 && v <= g_.max_cluster(); }

    // The clusters of a chain, checked: every link inside the volume, no
    // loop, at most `max_length` clusters, ended by an end mark.
    std::vector<std::uint32_t> Chain(std::uint32_t first, std::uint64_t max_length,
                                     const std::string& what) const;
    // The clusters holding a file's `size_bytes` are all there, each once:
    // reading then never repeats or runs out. (More clusters chained after
    // them are left for fsck to find; they do not harm a read.)
    void CheckFileChain(std::uint32_t first, std::uint32_t size_bytes,
                        const std::string& what) const;

    // What one pass over the whole table finds before a write.
    struct Survey {
        std::vector<bool> free;       // by cluster number
        std::vector<bool> linked_to;  // clusters some link leads to
        std::uint64_t free_count = 0;
    };
    // Reads the table as stored, in pieces, and refuses damage: a link that
    // leaves the volume, lands on a free cluster or shares its target with
    // another link (kCorrupt). Unwritten changes must not be pending.
    Survey SurveyForWriting() const;
    // Free clusters as stored, never FAT32's FSInfo hint.
    std::uint64_t CountFree() const;
    // Up to `count` free clusters, looked for from `start` on (cluster 2
    // when `start` lies outside the volume) and on from cluster 2 after the
    // last one, in that order: fewer only once every cluster was looked at.
    // Judged by `free` (a survey's) when given, else read entry by entry,
    // so that a search that ends early reads only the sectors it passed.
    std::vector<std::uint32_t> FindFree(std::uint32_t start, std::uint64_t count,
                                        const std::vector<bool>* free = nullptr) const;
    // Calls `visit(n, value)` for every entry as stored, in order, reading
    // the table in pieces.
    void ForEachStoredEntry(const std::function<void(std::uint32_t, std::uint32_t)>& visit) const;

    // The sectors (indices within a copy) holding the entries of `clusters`.
    std::set<std::uint32_t> SectorsOf(const std::vector<std::uint32_t>& clusters) const;
    // The other copies hold what this one holds in `sectors`, which are about
    // to be written to every copy (a sector that differs would carry this
    // copy's other entries over theirs), but for the entries of `excused`
    // clusters; throws kCorrupt otherwise.
    void CheckCopiesAgree(const std::set<std::uint32_t>& sectors,
                          const std::set<std::uint32_t>& excused = {}) const;
    // Writes the sectors changed since the last call to every copy (or to
    // the active one alone when FAT32 mirroring is off).
    void WriteChanges();

private:
    struct Piece {
        std::uint32_t index = 0;
        Bytes bytes;
        std::uint64_t last_use = 0;
        bool changed = false;  // holds changes not yet written: never dropped
    };
    std::uint64_t EntryOffset(std::uint32_t n) const;
    std::uint32_t EntryWidth() const { return g_.type == FatType::kFat32 ? 4 : 2; }
    std::uint8_t& ByteAt(std::uint64_t at, bool to_change) const;
    Piece& PieceOf(std::uint32_t index) const;

    BlockDevice& device_;
    Geometry g_;
    std::uint32_t copy_;
    mutable std::vector<Piece> pieces_;
    mutable std::uint64_t clock_ = 0;
    std::set<std::uint32_t> changed_sectors_;
};

}  // namespace fat
