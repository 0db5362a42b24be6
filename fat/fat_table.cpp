// SPDX-License-Identifier: GPL-3.0-or-later
// The FAT, read through a cache of pieces and streamed for the whole-table
// checks. The contracts are in fat_table.h.
#include "fat_table.h"

#include <algorithm>

#include "fat/byte_order.h"

namespace fat {
namespace {

// A piece of the table read at once; a multiple of every sector size.
constexpr std::uint32_t kPieceBytes = 64 * 1024;
// Pieces kept besides those holding unwritten changes: enough for the chains
// of a replacement and of the folders on its way, a few hundred KiB at most.
constexpr std::size_t kMaxCleanPieces = 8;
// The stream over the whole table reads this much at a time.
constexpr std::uint32_t kStreamBytes = 4 * kPieceBytes;

}  // namespace

// Without a named copy, the table reads from the active copy. The other constructor takes any
// copy, and every read through PieceOf or ForEachStoredEntry goes to the one chosen here.
FatTable::FatTable(BlockDevice& device, const Geometry& g) : FatTable(device, g, g.active_fat) {}

FatTable::FatTable(BlockDevice& device, const Geometry& g, std::uint32_t copy)
    : device_(device), g_(g), copy_(copy) {}

// Gives the byte where entry n begins, counted from the start of a table copy. A FAT12 entry takes
// a byte and a half: entry 2 begins at byte 3 and entry 3 at 3 + 1 = 4, halfway into that byte, so
// Get and Set have to pick its bits by whether n is odd.
std::uint64_t FatTable::EntryOffset(std::uint32_t n) const {
    switch (g_.type) {
        case FatType::kFat12:
            return n + n / 2;
        case FatType::kFat16:
            return static_cast<std::uint64_t>(n) * 2;
        case FatType::kFat32:
            return static_cast<std::uint64_t>(n) * 4;
    }
    return 0;
}

// Returns the cached piece, reading it on a miss. Use the reference only until the next call,
// which may evict that piece. The index must lie inside the table, since the length worked out
// below is an unsigned subtraction.
FatTable::Piece& FatTable::PieceOf(std::uint32_t index) const {
    for (Piece& piece : pieces_) {
        if (piece.index == index) {
            piece.last_use = ++clock_;
            return piece;
        }
    }
    // Only clean pieces count towards the limit and only they are evicted: a changed piece holds
    // edits that are not yet on disk, and dropping it would lose them. With at least eight clean
    // pieces present, the search below is sure to find one to erase.
    const std::size_t clean = static_cast<std::size_t>(
        std::count_if(pieces_.begin(), pieces_.end(), [](const Piece& p) { return !p.changed; }));
    if (clean >= kMaxCleanPieces) {
        auto oldest = pieces_.end();
        for (auto it = pieces_.begin(); it != pieces_.end(); ++it) {
            if (!it->changed && (oldest == pieces_.end() || it->last_use < oldest->last_use)) {
                oldest = it;
            }
        }
        pieces_.erase(oldest);
    }
    Piece piece;
    piece.index = index;
    const std::uint64_t start = static_cast<std::uint64_t>(index) * kPieceBytes;
    // The last piece may be short. In a table of 100,000 bytes, piece 1 starts at 65,536 and holds
    // the remaining 34,464.
    piece.bytes.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, g_.fat_bytes() - start)));
    device_.Read(g_.FatOffset(copy_) + start, Writable(piece.bytes.data(), piece.bytes.size()));
    // The piece joins the cache only once its read has returned, so a read that throws leaves no
    // half-filled piece behind for later lookups.
    piece.last_use = ++clock_;
    pieces_.push_back(std::move(piece));
    return pieces_.back();
}

// Passing to_change marks the piece before the caller has stored anything, which keeps it from
// eviction until WriteChanges. It does not note the sector: a caller that changes the byte must
// also add to changed_sectors_, as Set does, or the change is never written.
std::uint8_t& FatTable::ByteAt(std::uint64_t at, bool to_change) const {
    Piece& piece = PieceOf(static_cast<std::uint32_t>(at / kPieceBytes));
    piece.changed = piece.changed || to_change;
    return piece.bytes[static_cast<std::size_t>(at % kPieceBytes)];
}

// Puts the entry together from little-endian bytes and strips what is not part of its value. With
// bytes 03 40 00 at offset 3 of a FAT12 table, entry 2 is 0x4003 & 0xFFF = 3 and entry 3 is 0x0040
// >> 4 = 4. The range of n is not checked here; Chain and CheckFileChain test a cluster with
// IsNext before looking it up.
std::uint32_t FatTable::Get(std::uint32_t n) const {
    const std::uint64_t at = EntryOffset(n);
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < EntryWidth(); ++i) {
        v |= static_cast<std::uint32_t>(ByteAt(at + i, false)) << (8 * i);
    }
    switch (g_.type) {
        case FatType::kFat12:
            return (n & 1) ? (v & 0xFFFF) >> 4 : v & 0xFFF;
        case FatType::kFat16:
            return v & 0xFFFF;
        case FatType::kFat32:
            return v & 0x0FFFFFFF;
    }
    return 0;
}

// Changes the entry in memory only; nothing reaches the device before WriteChanges. Get sees the
// new value at once, while ForEachStoredEntry still sees the old one.
void FatTable::Set(std::uint32_t n, std::uint32_t v) {
    const std::uint64_t at = EntryOffset(n);
    std::uint32_t old = 0;
    for (std::uint32_t i = 0; i < EntryWidth(); ++i) {
        old |= static_cast<std::uint32_t>(ByteAt(at + i, false)) << (8 * i);
    }
    std::uint32_t stored = 0;
    switch (g_.type) {
        case FatType::kFat12:
            // Two FAT12 entries share a byte, so the neighbour's four bits are taken from the old
            // value. Setting entry 3 to 5 over the bytes 03 40 00 turns 0x0040 into 0x0050, and
            // entry 2 still reads 3.
            stored = (n & 1) ? ((old & 0x000F) | (v << 4)) : ((old & 0xF000) | (v & 0xFFF));
            break;
        case FatType::kFat16:
            stored = v & 0xFFFF;
            break;
        case FatType::kFat32:
            // The top four bits are reserved: kept as they were.
            stored = (old & 0xF0000000) | (v & 0x0FFFFFFF);
            break;
    }
    for (std::uint32_t i = 0; i < EntryWidth(); ++i) {
        ByteAt(at + i, true) = static_cast<std::uint8_t>(stored >> (8 * i));
        // The sector is noted for each byte, as one FAT12 entry can lie in two. With 512-byte
        // sectors, entry 341 begins at byte 511, so its second byte belongs to sector 1.
        changed_sectors_.insert(static_cast<std::uint32_t>((at + i) / g_.bytes_per_sector));
    }
}

// The mark has all value bits of the entry set. For FAT32 these are 28, which leaves out the four
// reserved bits that Set preserves.
std::uint32_t FatTable::EndMark() const {
    switch (g_.type) {
        case FatType::kFat12:
            return 0xFFF;
        case FatType::kFat16:
            return 0xFFFF;
        case FatType::kFat32:
            return 0x0FFFFFFF;
    }
    return 0;
}

// Follows the links from first to the end mark and returns the clusters in chain order. A first
// cluster of 0 means no chain and gives an empty list.
std::vector<std::uint32_t> FatTable::Chain(std::uint32_t first, std::uint64_t max_length,
                                           const std::string& what) const {
    std::vector<std::uint32_t> chain;
    if (first == 0) {
        return chain;
    }
    std::uint32_t cluster = first;
    while (true) {
        if (!IsNext(cluster)) {
            Fail(Reason::kCorrupt,
                 what + " leads to cluster " + std::to_string(cluster) + ", outside the volume");
        }
        // This bound is what stops a loop. With a maximum of 3, the loop 5, 6, 5, 6 fails on the
        // fourth step, while a chain of exactly three clusters passes.
        if (chain.size() >= max_length) {
            Fail(Reason::kCorrupt, what + " is longer than it can be (a loop?)");
        }
        chain.push_back(cluster);
        const std::uint32_t next = Get(cluster);
        if (IsEnd(next)) {
            return chain;
        }
        // Free and bad entries get a message of their own. Any other value that is no cluster
        // number is caught by IsNext at the top of the next round.
        if (next == 0 || IsBad(next)) {
            Fail(Reason::kCorrupt,
                 what + " runs into a " + (next == 0 ? "free" : "bad") + " cluster");
        }
        cluster = next;
    }
}

// Checks only as many clusters as the size needs: what the last of them links to is not looked at,
// so a chain longer than the file passes. A size of 0 needs none, and then first is not examined
// either.
void FatTable::CheckFileChain(std::uint32_t first, std::uint32_t size_bytes,
                              const std::string& what) const {
    // Rounds up to whole clusters: 4,097 bytes in clusters of 4,096 give 8,192 / 4,096 = 2.
    const std::uint64_t needed =
        (static_cast<std::uint64_t>(size_bytes) + g_.cluster_bytes() - 1) / g_.cluster_bytes();
    std::vector<std::uint32_t> clusters;
    clusters.reserve(static_cast<std::size_t>(needed));
    std::uint32_t cluster = first;
    for (std::uint64_t i = 0; i < needed; ++i) {
        if (!IsNext(cluster)) {
            Fail(Reason::kCorrupt, what + ": its cluster chain ends before its size");
        }
        clusters.push_back(cluster);
        cluster = Get(cluster);
    }
    // The walk is bounded, so a loop shows up as a repeated cluster: 5, 6, 5 sorts to 5, 5, 6.
    // Sorting the list keeps the memory in proportion to the file, not to the volume.
    std::sort(clusters.begin(), clusters.end());
    if (std::adjacent_find(clusters.begin(), clusters.end()) != clusters.end()) {
        Fail(Reason::kCorrupt, what + ": its cluster chain loops");
    }
}

// Visits clusters 2 to the last in ascending order, reading straight from the device past the
// cache. Changes made by Set and not yet written are therefore not seen.
void FatTable::ForEachStoredEntry(
    const std::function<void(std::uint32_t, std::uint32_t)>& visit) const {
    const std::uint32_t last = g_.max_cluster();
    const std::uint64_t table_bytes = EntryOffset(last) + EntryWidth();
    // FAT12 entries straddle byte boundaries: its table (6 KiB at most) is
    // read whole. Wider entries never straddle a piece of this size.
    const std::uint64_t step = g_.type == FatType::kFat12 ? table_bytes : kStreamBytes;
    Bytes buffer;
    std::uint32_t n = 2;
    for (std::uint64_t start = 0; start < table_bytes && n <= last; start += step) {
        buffer.resize(static_cast<std::size_t>(std::min(step, table_bytes - start)));
        device_.Read(g_.FatOffset(copy_) + start, Writable(buffer.data(), buffer.size()));
        for (; n <= last; ++n) {
            const std::uint64_t at = EntryOffset(n);
            // An entry that does not fit in the buffer ends this round, and n stays on it for the
            // next. On FAT32 a buffer of 256 KiB holds entries up to 65,535, so the second one
            // opens with 65,536.
            if (at + EntryWidth() > start + buffer.size()) {
                break;
            }
            const std::uint8_t* p = &buffer[static_cast<std::size_t>(at - start)];
            std::uint32_t v = 0;
            switch (g_.type) {
                case FatType::kFat12:
                    v = (n & 1) ? Le16(p) >> 4 : Le16(p) & 0xFFF;
                    break;
                case FatType::kFat16:
                    v = Le16(p);
                    break;
                case FatType::kFat32:
                    v = Le32(p) & 0x0FFFFFFF;
                    break;
            }
            visit(n, v);
        }
    }
}

// Maps the stored table in one pass and fails if it is damaged. Both maps are indexed by cluster
// number, hence the extra size; slots 0 and 1 stay false.
FatTable::Survey FatTable::SurveyForWriting() const {
    Survey survey;
    const std::size_t size = static_cast<std::size_t>(g_.max_cluster()) + 1;
    survey.free.assign(size, false);
    survey.linked_to.assign(size, false);
    ForEachStoredEntry([&](std::uint32_t n, std::uint32_t v) {
        if (v == 0) {
            survey.free[n] = true;
            ++survey.free_count;
            return;
        }
        if (IsEnd(v) || IsBad(v)) {
            return;
        }
        // A second link to the same cluster means that two chains share it. Freeing one of them
        // would then free clusters the other still uses.
        if (!IsNext(v) || survey.linked_to[v]) {
            Fail(Reason::kCorrupt, "the FAT is damaged at cluster " + std::to_string(n) +
                                       ": run fsck.fat or ScanDisk on the image");
        }
        survey.linked_to[v] = true;
    });
    // This needs a pass of its own: a link from cluster 5 to 9 is met before the entry of 9 shows
    // whether that cluster is free.
    for (std::uint32_t n = 2; n < size; ++n) {
        if (survey.linked_to[n] && survey.free[n]) {
            Fail(Reason::kCorrupt, "the FAT is damaged: a chain runs into free cluster " +
                                       std::to_string(n) +
                                       ": run fsck.fat or ScanDisk on the image");
        }
    }
    return survey;
}

std::uint64_t FatTable::CountFree() const {
    std::uint64_t free = 0;
    ForEachStoredEntry([&](std::uint32_t, std::uint32_t v) { free += v == 0 ? 1 : 0; });
    return free;
}

// Searches in a circle from start, wrapping from the last cluster to 2; a start out of range
// counts as 2. The result may be shorter than count, so the caller must compare. A given map must
// be indexed by cluster number, as in Survey; it shows the table as it was when the map was made,
// whereas Get also sees unwritten changes.
std::vector<std::uint32_t> FatTable::FindFree(std::uint32_t start, std::uint64_t count,
                                              const std::vector<bool>* free) const {
    std::vector<std::uint32_t> found;
    const std::uint32_t last = g_.max_cluster();
    std::uint32_t n = start >= 2 && start <= last ? start : 2;
    for (std::uint64_t looked = 0; looked < g_.cluster_count && found.size() < count; ++looked) {
        if (free != nullptr ? (*free)[n] : Get(n) == 0) {
            found.push_back(n);
        }
        n = n == last ? 2 : n + 1;
    }
    return found;
}

std::set<std::uint32_t> FatTable::SectorsOf(const std::vector<std::uint32_t>& clusters) const {
    std::set<std::uint32_t> sectors;
    for (const std::uint32_t n : clusters) {
        const std::uint64_t at = EntryOffset(n);
        sectors.insert(static_cast<std::uint32_t>(at / g_.bytes_per_sector));
        // The last byte may fall in the next sector: with 512-byte sectors, FAT12 entry 682 takes
        // bytes 1,023 and 1,024, in sectors 1 and 2.
        sectors.insert(static_cast<std::uint32_t>((at + EntryWidth() - 1) / g_.bytes_per_sector));
    }
    return sectors;
}

// Compares the given sectors, counted from the start of the table, with every other copy. Our side
// comes through the cache, so unwritten changes there count as differences unless their entries
// are excused.
void FatTable::CheckCopiesAgree(const std::set<std::uint32_t>& sectors,
                                const std::set<std::uint32_t>& excused) const {
    if (!g_.mirrored) {
        return;
    }
    // Entries 0 and 1 hold the media byte and the clean-shutdown flags,
    // which the copies need not share; excused entries may differ too.
    std::vector<bool> skip_byte;
    const std::uint32_t bytes = g_.bytes_per_sector;
    Bytes ours(bytes);
    Bytes other(bytes);
    for (std::uint32_t copy = 0; copy < g_.fat_count; ++copy) {
        if (copy == copy_) {
            continue;
        }
        for (const std::uint32_t sector : sectors) {
            const std::uint64_t base = static_cast<std::uint64_t>(sector) * bytes;
            skip_byte.assign(bytes, false);
            // The reserved bytes end at 3, 4 or 8 for FAT12, FAT16 and FAT32. For a sector that
            // begins beyond them the loop does nothing.
            const std::uint64_t reserved_end = EntryOffset(2);
            for (std::uint64_t at = base; at < std::min(base + bytes, reserved_end); ++at) {
                skip_byte[static_cast<std::size_t>(at - base)] = true;
            }
            // Entries are excused by whole bytes, and an excused entry may lie partly or wholly
            // outside this sector, so each byte is tested on its own.
            for (const std::uint32_t n : excused) {
                const std::uint64_t at = EntryOffset(n);
                for (std::uint32_t i = 0; i < EntryWidth(); ++i) {
                    if (at + i >= base && at + i < base + bytes) {
                        skip_byte[static_cast<std::size_t>(at + i - base)] = true;
                    }
                }
            }
            for (std::uint32_t i = 0; i < bytes; ++i) {
                ours[i] = ByteAt(base + i, false);
            }
            device_.Read(g_.FatOffset(copy) + base, Writable(other.data(), other.size()));
            for (std::uint32_t i = 0; i < bytes; ++i) {
                if (!skip_byte[i] && ours[i] != other[i]) {
                    Fail(Reason::kCorrupt,
                         "the FAT copies disagree: run fsck.fat or ScanDisk on the image");
                }
            }
        }
    }
}

// Writes the changed sectors to every mirrored copy, or only to the copy in use if there is no
// mirroring. Merging into runs relies on taking the sectors in ascending order.
void FatTable::WriteChanges() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // first sector, count
    for (const std::uint32_t s : changed_sectors_) {
        // A run is cut where a piece begins, because each write takes its bytes from a single
        // piece. With 512-byte sectors, changes in 126 to 129 become the runs 126-127 and 128-129,
        // as sector 128 starts at byte 65,536.
        if (!runs.empty() && runs.back().first + runs.back().second == s &&
            (static_cast<std::uint64_t>(s) * g_.bytes_per_sector) % kPieceBytes != 0) {
            ++runs.back().second;
        } else {
            runs.emplace_back(s, 1);
        }
    }
    // The list is emptied before the writes, so after one that throws, another call would not send
    // these sectors again. The volume has to stop writing at that point.
    changed_sectors_.clear();
    for (std::uint32_t copy = 0; copy < g_.fat_count; ++copy) {
        if (!g_.mirrored && copy != copy_) {
            continue;
        }
        for (const auto& [first, count] : runs) {
            const std::uint64_t at = static_cast<std::uint64_t>(first) * g_.bytes_per_sector;
            const Piece& piece = PieceOf(static_cast<std::uint32_t>(at / kPieceBytes));
            const std::size_t in_piece = static_cast<std::size_t>(at % kPieceBytes);
            device_.Write(g_.FatOffset(copy) + at,
                          Readable(piece.bytes.data() + in_piece,
                                   static_cast<std::size_t>(count) * g_.bytes_per_sector));
        }
    }
    // The marks go only when the last copy is written. Until then they hold the pieces in the
    // cache, so each copy gets the edited bytes and not a fresh read from disk.
    for (Piece& piece : pieces_) {
        piece.changed = false;
    }
}

}  // namespace fat
