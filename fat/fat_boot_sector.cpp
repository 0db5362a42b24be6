// SPDX-License-Identifier: GPL-3.0-or-later
// The boot sector and FSInfo of a FAT volume.
#include "fat_boot_sector.h"

#include <cstring>
#include <string_view>

#include "fat/byte_order.h"

namespace fat {
namespace {

// Turns the first sector of a volume into a Geometry and reads and updates the free-space hints of
// FAT32. ParseBootSector returns an empty string when the sector is sound and otherwise a phrase
// saying what is wrong; BootSectorProblem gives just that answer. Fields are checked in the order
// later sums need them, so divisors are known not to be zero. FsInfo takes a Geometry that has
// already been parsed.
bool IsPowerOfTwo(std::uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Volumes of the systems that followed FAT, named by the signature their
// boot sector keeps where FAT keeps its OEM name, so that they are called
// what they are rather than judged as broken FAT.
std::string OtherFileSystem(const std::uint8_t* s) {
    const std::string_view oem(reinterpret_cast<const char*>(s + 3), 8);
    if (oem == "EXFAT   ") {
        return "it is an exFAT volume, which Windows 95 cannot read (it reads FAT12, FAT16 and "
               "FAT32 only)";
    }
    if (oem == "NTFS    ") {
        return "it is an NTFS volume, which Windows 95 cannot read (it reads FAT12, FAT16 and "
               "FAT32 only)";
    }
    return "";
}

// Two entries are added because cluster numbers start at 2. FAT12 entries take a byte and a half,
// rounded up: 5 entries need (15 + 1) / 2 = 8 bytes.
std::uint64_t FatBytesNeeded(FatType type, std::uint32_t cluster_count) {
    const std::uint64_t entries = static_cast<std::uint64_t>(cluster_count) + 2;
    switch (type) {
        case FatType::kFat12:
            return (entries * 3 + 1) / 2;
        case FatType::kFat16:
            return entries * 2;
        case FatType::kFat32:
            return entries * 4;
    }
    return 0;
}

}  // namespace

// `s` must hold at least 512 bytes. When a problem is returned, `g` is only partly filled and must
// not be used.
std::string ParseBootSector(const std::uint8_t* s, Geometry& g) {
    if (std::string other = OtherFileSystem(s); !other.empty()) {
        return other;
    }
    if (s[0] != 0xEB && s[0] != 0xE9) {
        return "it does not start with a jump instruction";
    }
    if (s[510] != 0x55 || s[511] != 0xAA) {
        return "it lacks the 55 AA signature";
    }
    g.bytes_per_sector = Le16(s + 11);
    if (g.bytes_per_sector != 512 && g.bytes_per_sector != 1024 && g.bytes_per_sector != 2048 &&
        g.bytes_per_sector != 4096) {
        return "bytes per sector is " + std::to_string(g.bytes_per_sector);
    }
    g.sectors_per_cluster = s[13];
    // Zero is no power of two, so the division by this value further down is covered. The largest
    // cluster is 64 KiB: 128 sectors of 512 bytes pass, 128 of 1024 do not.
    if (!IsPowerOfTwo(g.sectors_per_cluster) ||
        g.sectors_per_cluster * g.bytes_per_sector > 65536) {
        return "sectors per cluster is " + std::to_string(g.sectors_per_cluster);
    }
    g.reserved_sectors = Le16(s + 14);
    if (g.reserved_sectors == 0) {
        return "there are no reserved sectors";
    }
    g.fat_count = s[16];
    if (g.fat_count == 0 || g.fat_count > 4) {
        return "the number of FATs is " + std::to_string(g.fat_count);
    }
    g.root_entries = Le16(s + 17);
    const std::uint32_t total16 = Le16(s + 19);
    // The 16-bit count is zero when the volume is too large for it, and the 32-bit one then holds.
    g.total_sectors = total16 != 0 ? total16 : Le32(s + 32);
    const std::uint8_t media = s[21];
    if (media != 0xF0 && media < 0xF8) {
        return "the media byte is " + std::to_string(media);
    }
    const std::uint32_t fat16_size = Le16(s + 22);
    // A zero 16-bit FAT size marks the FAT32 layout. This is only what the sector claims, and it
    // is held against the cluster count below.
    const bool says_fat32 = fat16_size == 0;
    g.sectors_per_fat = says_fat32 ? Le32(s + 36) : fat16_size;
    if (g.sectors_per_fat == 0) {
        return "the FAT size is 0";
    }
    if (says_fat32 && g.root_entries != 0) {
        return "a FAT32 boot sector gives a fixed root folder";
    }
    if (!says_fat32 && g.root_entries == 0) {
        return "the root folder has no entries";
    }
    // Entries take 32 bytes, rounded up to whole sectors: 224 of them fill 14 sectors of 512.
    // FAT32 has no fixed root folder and gets 0.
    g.root_dir_sectors = (g.root_entries * 32 + g.bytes_per_sector - 1) / g.bytes_per_sector;
    // Summed in 64 bits because up to four FATs with a 32-bit size could overflow. The test that
    // follows bounds the result by total_sectors, so it fits 32 bits again.
    const std::uint64_t first_data = static_cast<std::uint64_t>(g.reserved_sectors) +
                                     static_cast<std::uint64_t>(g.fat_count) * g.sectors_per_fat +
                                     g.root_dir_sectors;
    if (first_data >= g.total_sectors) {
        return "the FATs and root folder (" + std::to_string(first_data) +
               " sectors) fill the whole volume (" + std::to_string(g.total_sectors) + " sectors)";
    }
    g.first_data_sector = static_cast<std::uint32_t>(first_data);
    // Sectors that do not fill a cluster are dropped. A 2880-sector floppy with 1 reserved sector,
    // two FATs of 9 and 14 root sectors has its data at 33, which leaves 2847 clusters of one
    // sector: FAT12.
    g.cluster_count = (g.total_sectors - g.first_data_sector) / g.sectors_per_cluster;
    if (g.cluster_count < 1) {
        return "the volume has no clusters";
    }
    // Windows decides the FAT type by the number of clusters alone.
    g.type = g.cluster_count < 4085    ? FatType::kFat12
             : g.cluster_count < 65525 ? FatType::kFat16
                                       : FatType::kFat32;
    if (says_fat32 != (g.type == FatType::kFat32)) {
        return std::string("the boot sector is laid out for ") +
               (says_fat32 ? "FAT32" : "FAT12/16") + " but the volume has " +
               std::to_string(g.cluster_count) + " clusters";
    }
    // For that floppy 2849 entries need 4274 bytes, and a FAT of 9 sectors has 4608. Without this
    // check a valid cluster number could have its entry beyond the end of the FAT.
    if (g.fat_bytes() < FatBytesNeeded(g.type, g.cluster_count)) {
        return "the FAT is too small for the volume's " + std::to_string(g.cluster_count) +
               " clusters";
    }
    // The extended boot record's signature tells whether a volume ID is there.
    const std::size_t extended = g.type == FatType::kFat32 ? 64 : 36;
    // Either signature means that a serial number follows; without one, volume_serial is left as
    // it was.
    if (s[extended + 2] == 0x29 || s[extended + 2] == 0x28) {
        g.volume_serial = Le32(s + extended + 3);
    }
    if (g.type == FatType::kFat32) {
        const std::uint16_t ext_flags = Le16(s + 40);
        // Bit 7 turns mirroring off, and only then do the low four bits name the one FAT in use:
        // 0x0081 means FAT 1 alone.
        g.mirrored = (ext_flags & 0x80) == 0;
        g.active_fat = g.mirrored ? 0 : (ext_flags & 0x0F);
        if (g.active_fat >= g.fat_count) {
            return "the active FAT is number " + std::to_string(g.active_fat);
        }
        if (Le16(s + 42) != 0) {
            return "the FAT32 version is not 0.0";
        }
        g.root_cluster = Le32(s + 44);
        // Clusters are numbered from 2, so the last one is cluster_count + 1.
        if (g.root_cluster < 2 || g.root_cluster > g.cluster_count + 1) {
            return "the root folder starts at cluster " + std::to_string(g.root_cluster);
        }
        const std::uint32_t fsinfo = Le16(s + 48);
        // A number outside the reserved sectors is no error, since FSInfo holds only hints. It
        // becomes 0, which FsInfo takes to mean that there is none.
        g.fsinfo_sector =
            (fsinfo != 0 && fsinfo != 0xFFFF && fsinfo < g.reserved_sectors) ? fsinfo : 0;
    }
    return "";
}

std::string Geometry::Describe() const {
    const char* name = type == FatType::kFat12   ? "FAT12"
                       : type == FatType::kFat16 ? "FAT16"
                                                 : "FAT32";
    return std::string(name) + ", " + std::to_string(fat_count) + " FAT" +
           (fat_count == 1 ? "" : "s") + ", " + std::to_string(cluster_bytes()) +
           "-byte clusters, " + WithThousands(cluster_count) + " clusters";
}

std::string BootSectorProblem(std::span<const std::byte> sector) {
    if (sector.size() < 512) {
        return "it is shorter than 512 bytes";
    }
    Geometry g;
    return ParseBootSector(reinterpret_cast<const std::uint8_t*>(sector.data()), g);
}

FsInfo::FsInfo(BlockDevice& device, const Geometry& g) : device_(device) {
    if (g.type != FatType::kFat32 || g.fsinfo_sector == 0) {
        return;
    }
    offset_bytes_ = static_cast<std::uint64_t>(g.fsinfo_sector) * g.bytes_per_sector;
    Bytes sector(g.bytes_per_sector);
    device.Read(offset_bytes_, Writable(sector.data(), sector.size()));
    // All three signatures must match before the sector is kept. Otherwise `sector_` stays empty,
    // the counts read as kUnknown and WriteFreeCount does nothing.
    if (Le32(&sector[0]) == 0x41615252 && Le32(&sector[484]) == 0x61417272 &&
        Le32(&sector[508]) == 0xAA550000) {
        sector_ = std::move(sector);
    }
}

std::uint32_t FsInfo::free_count() const {
    return sector_.empty() ? kUnknown : Le32(&sector_[488]);
}

std::uint32_t FsInfo::next_free() const {
    return sector_.empty() ? kUnknown : Le32(&sector_[492]);
}

void FsInfo::WriteFreeCount(std::uint64_t free_clusters, std::uint32_t next_free) {
    if (sector_.empty()) {
        return;
    }
    Put32(&sector_[488], static_cast<std::uint32_t>(free_clusters));
    // An unknown hint leaves the old one in place. The whole kept sector is then written back, so
    // its other bytes stay as they were read.
    if (next_free != kUnknown) {
        Put32(&sector_[492], next_free);
    }
    device_.Write(offset_bytes_, Readable(sector_.data(), sector_.size()));
}

}  // namespace fat
