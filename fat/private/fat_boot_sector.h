// SPDX-License-Identifier: GPL-3.0-or-later
// The boot sector of a FAT volume: where everything else lies, judged before
// anything else is read; and FAT32's FSInfo sector, which keeps a hint of the
// free space.
#pragma once

#include <cstdint>
#include <string>

#include "fat_common.h"

namespace fat {

struct Geometry {
    std::uint32_t bytes_per_sector = 0;
    std::uint32_t sectors_per_cluster = 0;
    std::uint32_t reserved_sectors = 0;
    std::uint32_t fat_count = 0;
    std::uint32_t root_entries = 0;
    std::uint32_t total_sectors = 0;
    std::uint32_t sectors_per_fat = 0;
    std::uint32_t root_dir_sectors = 0;
    std::uint32_t first_data_sector = 0;
    std::uint32_t cluster_count = 0;
    std::uint32_t root_cluster = 0;   // FAT32
    std::uint32_t fsinfo_sector = 0;  // FAT32, 0 when there is none
    std::uint32_t active_fat = 0;     // the copy read (FAT32 may pick one)
    bool mirrored = true;             // writes go to every copy
    std::uint32_t volume_serial = 0;  // the volume ID mkfs or FORMAT gave it
    FatType type = FatType::kFat12;

    std::uint32_t cluster_bytes() const { return sectors_per_cluster * bytes_per_sector; }
    std::uint32_t max_cluster() const { return cluster_count + 1; }
    std::uint64_t fat_bytes() const {
        return static_cast<std::uint64_t>(sectors_per_fat) * bytes_per_sector;
    }
    std::uint64_t FatOffset(std::uint32_t copy) const {
        return (static_cast<std::uint64_t>(reserved_sectors) +
                static_cast<std::uint64_t>(copy) * sectors_per_fat) *
               bytes_per_sector;
    }
    std::uint64_t ClusterOffset(std::uint32_t cluster) const {
        return (static_cast<std::uint64_t>(first_data_sector) +
                static_cast<std::uint64_t>(cluster - 2) * sectors_per_cluster) *
               bytes_per_sector;
    }
    std::uint64_t FixedRootOffset() const {
        return (static_cast<std::uint64_t>(reserved_sectors) +
                static_cast<std::uint64_t>(fat_count) * sectors_per_fat) *
               bytes_per_sector;
    }
    // e.g. "FAT32, 2 FATs, 4096-byte clusters, 523,000 clusters".
    std::string Describe() const;
};

// Fills `g` from the 512 bytes of a boot sector; returns what is wrong
// ("bytes per sector is 700", or the file system it is instead), or "".
std::string ParseBootSector(const std::uint8_t* sector, Geometry& g);

// FAT32's FSInfo sector: a count of the free clusters, which other systems
// show as the free space, and a hint where the next free one may be. Both
// are hints another system may have left stale: judged where they are used.
// Nothing to read or write on FAT12/16 or without a valid sector.
class FsInfo {
public:
    // What the sector holds for "not known".
    static constexpr std::uint32_t kUnknown = 0xFFFFFFFF;

    FsInfo(BlockDevice& device, const Geometry& g);
    bool present() const { return !sector_.empty(); }
    // As stored; kUnknown without a sector.
    std::uint32_t free_count() const;
    std::uint32_t next_free() const;
    // Writes `free_clusters` (and `next_free`, unless kUnknown) into the
    // sector as read.
    void WriteFreeCount(std::uint64_t free_clusters, std::uint32_t next_free = kUnknown);

private:
    BlockDevice& device_;
    std::uint64_t offset_bytes_ = 0;
    Bytes sector_;  // empty: none to keep
};

}  // namespace fat
