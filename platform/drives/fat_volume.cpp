// FAT12/16/32 volumes read and written in place. The contracts, and the order
// of writes that keeps a replacement whole or absent, are in fat_volume.h.
#include "fat_volume.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <exception>
#include <set>
#include <utility>

#include "ascii_case.h"

namespace platform::fat {

namespace {

using Reason = ImageError::Reason;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kEntryBytes = 32;
// Windows never makes a folder of more entries; a longer chain is damage.
constexpr std::uint64_t kMaxFolderBytes = 65536 * kEntryBytes;
// The largest FAT held in memory: a FAT32 volume of 64 GiB in 4 KiB clusters.
constexpr std::uint64_t kMaxFatBytes = 64ULL << 20;
// Replacement data goes to the image in pieces of this size at most.
constexpr std::size_t kDataChunkBytes = 1 << 20;

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

std::span<std::byte> Writable(std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<std::byte*>(data), size};
}
std::span<const std::byte> Readable(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const std::byte*>(data), size};
}

[[noreturn]] void Fail(Reason reason, const std::string& message) {
    throw ImageError(reason, message);
}

bool IsPowerOfTwo(std::uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

std::string WithThousands(std::uint64_t v) {
    // Built front to back by appending: GCC 12 at -O3 takes an insert into
    // the middle of a string for an overlapping copy and warns (-Wrestrict).
    const std::string digits = std::to_string(v);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped += ',';
        }
        grouped += digits[i];
    }
    return grouped;
}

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
    FatType type = FatType::kFat12;
};

// Fills `g` from a boot sector; returns what is wrong, or "".
std::string ParseBootSector(const std::uint8_t* s, Geometry& g) {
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
    g.total_sectors = total16 != 0 ? total16 : Le32(s + 32);
    const std::uint8_t media = s[21];
    if (media != 0xF0 && media < 0xF8) {
        return "the media byte is " + std::to_string(media);
    }
    const std::uint32_t fat16_size = Le16(s + 22);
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
    g.root_dir_sectors = (g.root_entries * 32 + g.bytes_per_sector - 1) / g.bytes_per_sector;
    const std::uint64_t first_data = static_cast<std::uint64_t>(g.reserved_sectors) +
                                     static_cast<std::uint64_t>(g.fat_count) * g.sectors_per_fat +
                                     g.root_dir_sectors;
    if (first_data >= g.total_sectors) {
        return "the FATs and root folder (" + std::to_string(first_data) +
               " sectors) fill the whole volume (" + std::to_string(g.total_sectors) + " sectors)";
    }
    g.first_data_sector = static_cast<std::uint32_t>(first_data);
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
    std::uint64_t fat_bytes_needed = 0;
    const std::uint64_t entries = static_cast<std::uint64_t>(g.cluster_count) + 2;
    switch (g.type) {
        case FatType::kFat12:
            fat_bytes_needed = (entries * 3 + 1) / 2;
            break;
        case FatType::kFat16:
            fat_bytes_needed = entries * 2;
            break;
        case FatType::kFat32:
            fat_bytes_needed = entries * 4;
            break;
    }
    if (static_cast<std::uint64_t>(g.sectors_per_fat) * g.bytes_per_sector < fat_bytes_needed) {
        return "the FAT is too small for the volume's " + std::to_string(g.cluster_count) +
               " clusters";
    }
    if (g.type == FatType::kFat32) {
        const std::uint16_t ext_flags = Le16(s + 40);
        g.mirrored = (ext_flags & 0x80) == 0;
        g.active_fat = g.mirrored ? 0 : (ext_flags & 0x0F);
        if (g.active_fat >= g.fat_count) {
            return "the active FAT is number " + std::to_string(g.active_fat);
        }
        if (Le16(s + 42) != 0) {
            return "the FAT32 version is not 0.0";
        }
        g.root_cluster = Le32(s + 44);
        if (g.root_cluster < 2 || g.root_cluster > g.cluster_count + 1) {
            return "the root folder starts at cluster " + std::to_string(g.root_cluster);
        }
        const std::uint32_t fsinfo = Le16(s + 48);
        g.fsinfo_sector =
            (fsinfo != 0 && fsinfo != 0xFFFF && fsinfo < g.reserved_sectors) ? fsinfo : 0;
    }
    return "";
}

std::uint8_t ShortNameChecksum(const std::uint8_t* name11) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    }
    return sum;
}

void AppendUtf8(std::string& out, std::uint32_t unit) {
    if (unit < 0x80) {
        out += static_cast<char>(unit);
    } else if (unit < 0x800) {
        out += static_cast<char>(0xC0 | (unit >> 6));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (unit >> 12));
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    }
}

// UTF-8 from UCS-2 code units up to the first 0. Windows 95 stores UCS-2, so
// surrogate pairs are not joined.
std::string LongNameText(const std::vector<std::uint16_t>& units) {
    std::string text;
    for (const std::uint16_t unit : units) {
        if (unit == 0) {
            break;
        }
        AppendUtf8(text, unit);
    }
    return text;
}

std::string ShortNameText(const std::uint8_t* raw) {
    std::string base(reinterpret_cast<const char*>(raw), 8);
    std::string ext(reinterpret_cast<const char*>(raw + 8), 3);
    if (static_cast<std::uint8_t>(base[0]) == 0x05) {
        base[0] = static_cast<char>(0xE5);  // a name starting with 0xE5, stored escaped
    }
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

// The 11 stored bytes of a new short name, or nullopt when `name` is not a
// valid 8.3 name (letters are upper-cased; ASCII only).
std::optional<std::array<std::uint8_t, 11>> ShortNameBytes(std::string_view name) {
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 ||
        (dot != std::string_view::npos && ext.empty()) || ext.find('.') != std::string_view::npos) {
        return std::nullopt;
    }
    constexpr std::string_view kPunctuation = "!#$%&'()-@^_`{}~";
    std::array<std::uint8_t, 11> raw;
    raw.fill(' ');
    auto put = [&](std::string_view part, std::size_t at) {
        for (std::size_t i = 0; i < part.size(); ++i) {
            const char c = AsciiUpper(part[i]);
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            kPunctuation.find(c) != std::string_view::npos;
            if (!ok) {
                return false;
            }
            raw[at + i] = static_cast<std::uint8_t>(c);
        }
        return true;
    };
    if (!put(base, 0) || !put(ext, 8)) {
        return std::nullopt;
    }
    return raw;
}

std::string JoinPath(const DirPath& folder, std::string_view name = {}) {
    std::string path = "\\";
    for (const std::string& part : folder) {
        path += part + "\\";
    }
    path += name;
    if (path.size() > 1 && name.empty()) {
        path.pop_back();
    }
    return path;
}

}  // namespace

std::string BootSectorProblem(std::span<const std::byte> sector) {
    if (sector.size() < 512) {
        return "it is shorter than 512 bytes";
    }
    Geometry g;
    return ParseBootSector(reinterpret_cast<const std::uint8_t*>(sector.data()), g);
}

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

// ---------------------------------------------------------------- the volume

class FatVolume::Impl {
public:
    // Where a folder's entries are: the fixed root of FAT12/16, or a chain.
    struct FolderLocation {
        bool fixed_root = false;
        std::uint32_t first_cluster = 0;
    };

    // A folder's raw entries and where each of its sectors lies.
    struct FolderData {
        Bytes bytes;
        std::vector<std::uint64_t> sector_offsets;
        std::vector<std::uint32_t> clusters;  // empty for the fixed root
    };

    struct FoundEntry {
        DirEntry entry;
        std::size_t slot = 0;  // index of the short entry in the folder
    };

    struct Folder {
        FolderData data;
        std::vector<FoundEntry> entries;
        std::size_t end_slot = 0;  // the first slot that ends the folder (0x00), or its size
    };

    Impl(BlockDevice& device) : device_(device) {
        Bytes sector(512);
        if (device.size_bytes() < 512) {
            Fail(Reason::kCorrupt, "the volume is shorter than one sector");
        }
        device.Read(0, Writable(sector.data(), sector.size()));
        const std::string problem = ParseBootSector(sector.data(), g_);
        if (!problem.empty()) {
            Fail(Reason::kUnsupportedFormat, "the boot sector does not validate: " + problem);
        }
        const std::uint64_t volume_bytes =
            static_cast<std::uint64_t>(g_.total_sectors) * g_.bytes_per_sector;
        if (volume_bytes > device.size_bytes()) {
            Fail(Reason::kCorrupt, "the image is truncated: the volume needs " +
                                       WithThousands(volume_bytes) + " bytes, the image holds " +
                                       WithThousands(device.size_bytes()));
        }
        cluster_bytes_ = g_.sectors_per_cluster * g_.bytes_per_sector;
        const std::uint64_t fat_bytes =
            static_cast<std::uint64_t>(g_.sectors_per_fat) * g_.bytes_per_sector;
        if (fat_bytes > kMaxFatBytes) {
            Fail(Reason::kUnsupportedFormat,
                 "the FAT is " + WithThousands(fat_bytes) + " bytes, more than this program reads");
        }
        fat_.resize(static_cast<std::size_t>(fat_bytes));
        device.Read(FatOffset(g_.active_fat), Writable(fat_.data(), fat_.size()));
    }

    const Geometry& geometry() const { return g_; }
    std::uint32_t cluster_bytes() const { return cluster_bytes_; }
    std::uint32_t max_cluster() const { return g_.cluster_count + 1; }
    BlockDevice& device() const { return device_; }

    std::uint64_t FatOffset(std::uint32_t copy) const {
        return (static_cast<std::uint64_t>(g_.reserved_sectors) +
                static_cast<std::uint64_t>(copy) * g_.sectors_per_fat) *
               g_.bytes_per_sector;
    }

    std::uint64_t ClusterOffset(std::uint32_t cluster) const {
        return (static_cast<std::uint64_t>(g_.first_data_sector) +
                static_cast<std::uint64_t>(cluster - 2) * g_.sectors_per_cluster) *
               g_.bytes_per_sector;
    }

    std::uint32_t Get(std::uint32_t n) const {
        switch (g_.type) {
            case FatType::kFat12: {
                const std::uint32_t v = Le16(&fat_[n + n / 2]);
                return (n & 1) ? v >> 4 : v & 0xFFF;
            }
            case FatType::kFat16:
                return Le16(&fat_[n * 2]);
            case FatType::kFat32:
                return Le32(&fat_[n * 4]) & 0x0FFFFFFF;
        }
        return 0;
    }

    void Set(std::uint32_t n, std::uint32_t v) {
        std::size_t at = 0;
        std::size_t width = 0;
        switch (g_.type) {
            case FatType::kFat12: {
                at = n + n / 2;
                width = 2;
                std::uint32_t old = Le16(&fat_[at]);
                old = (n & 1) ? ((old & 0x000F) | (v << 4)) : ((old & 0xF000) | (v & 0xFFF));
                Put16(&fat_[at], old);
                break;
            }
            case FatType::kFat16:
                at = n * 2;
                width = 2;
                Put16(&fat_[at], v);
                break;
            case FatType::kFat32:
                at = n * 4;
                width = 4;
                Put32(&fat_[at], (Le32(&fat_[at]) & 0xF0000000) | (v & 0x0FFFFFFF));
                break;
        }
        dirty_fat_sectors_.insert(static_cast<std::uint32_t>(at / g_.bytes_per_sector));
        dirty_fat_sectors_.insert(
            static_cast<std::uint32_t>((at + width - 1) / g_.bytes_per_sector));
    }

    std::uint32_t EndMark() const {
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
    bool IsEnd(std::uint32_t v) const { return v >= EndMark() - 7; }
    bool IsBad(std::uint32_t v) const { return v == EndMark() - 8; }
    bool IsNext(std::uint32_t v) const { return v >= 2 && v <= max_cluster(); }

    // The clusters of a chain, checked: every link inside the volume, no loop,
    // at most `max_length` clusters.
    std::vector<std::uint32_t> Chain(std::uint32_t first, std::uint64_t max_length,
                                     const std::string& what) const {
        std::vector<std::uint32_t> chain;
        if (first == 0) {
            return chain;
        }
        std::uint32_t cluster = first;
        while (true) {
            if (!IsNext(cluster)) {
                Fail(Reason::kCorrupt, what + " leads to cluster " + std::to_string(cluster) +
                                           ", outside the volume");
            }
            if (chain.size() >= max_length) {
                Fail(Reason::kCorrupt, what + " is longer than it can be (a loop?)");
            }
            chain.push_back(cluster);
            const std::uint32_t next = Get(cluster);
            if (IsEnd(next)) {
                return chain;
            }
            if (next == 0 || IsBad(next)) {
                Fail(Reason::kCorrupt,
                     what + " runs into a " + (next == 0 ? "free" : "bad") + " cluster");
            }
            cluster = next;
        }
    }

    // The clusters holding a file's `size_bytes` are all there, each once:
    // reading then never repeats or runs out. (More clusters chained after
    // them are left for fsck to find; they do not harm a read.)
    void CheckFileChain(std::uint32_t first, std::uint32_t size_bytes,
                        const std::string& what) const {
        const std::uint64_t needed =
            (static_cast<std::uint64_t>(size_bytes) + cluster_bytes_ - 1) / cluster_bytes_;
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
        std::sort(clusters.begin(), clusters.end());
        if (std::adjacent_find(clusters.begin(), clusters.end()) != clusters.end()) {
            Fail(Reason::kCorrupt, what + ": its cluster chain loops");
        }
    }

    FolderData ReadFolder(const FolderLocation& where, const std::string& what) const {
        FolderData folder;
        if (where.fixed_root) {
            const std::uint64_t first =
                static_cast<std::uint64_t>(g_.reserved_sectors) +
                static_cast<std::uint64_t>(g_.fat_count) * g_.sectors_per_fat;
            folder.bytes.resize(static_cast<std::size_t>(g_.root_dir_sectors) *
                                g_.bytes_per_sector);
            device_.Read(first * g_.bytes_per_sector,
                         Writable(folder.bytes.data(), folder.bytes.size()));
            for (std::uint32_t i = 0; i < g_.root_dir_sectors; ++i) {
                folder.sector_offsets.push_back((first + i) * g_.bytes_per_sector);
            }
            // Entries past the declared count are not part of the folder.
            folder.bytes.resize(static_cast<std::size_t>(g_.root_entries) * kEntryBytes);
            return folder;
        }
        const std::uint64_t max_clusters = (kMaxFolderBytes + cluster_bytes_ - 1) / cluster_bytes_;
        folder.clusters = Chain(where.first_cluster, max_clusters, what);
        const std::vector<std::uint32_t>& chain = folder.clusters;
        folder.bytes.resize(chain.size() * cluster_bytes_);
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const std::uint64_t at = ClusterOffset(chain[i]);
            device_.Read(at, Writable(folder.bytes.data() + i * cluster_bytes_, cluster_bytes_));
            for (std::uint32_t s = 0; s < g_.sectors_per_cluster; ++s) {
                folder.sector_offsets.push_back(at + static_cast<std::uint64_t>(s) *
                                                         g_.bytes_per_sector);
            }
        }
        return folder;
    }

    Folder ParseFolder(FolderData data) const {
        Folder folder;
        const std::size_t slots = data.bytes.size() / kEntryBytes;
        folder.end_slot = slots;
        // The long-name run being gathered: expected next ordinal (0: none).
        int expected = 0;
        std::uint8_t checksum = 0;
        std::vector<std::uint16_t> units;
        for (std::size_t i = 0; i < slots; ++i) {
            const std::uint8_t* e = &data.bytes[i * kEntryBytes];
            if (e[0] == 0x00) {
                folder.end_slot = i;
                break;
            }
            if (e[0] == 0xE5) {
                expected = 0;
                continue;
            }
            const std::uint8_t attributes = e[11];
            if ((attributes & 0x3F) == 0x0F) {
                const int ordinal = e[0] & 0x1F;
                if ((e[0] & 0x40) != 0) {
                    if (ordinal < 1 || ordinal > 20) {
                        expected = 0;
                        continue;
                    }
                    units.assign(static_cast<std::size_t>(ordinal) * 13, 0xFFFF);
                    checksum = e[13];
                    expected = ordinal;
                } else if (expected == 0 || ordinal != expected || e[13] != checksum) {
                    expected = 0;
                    continue;
                }
                static constexpr int kUnitOffsets[13] = {1,  3,  5,  7,  9,  14, 16,
                                                         18, 20, 22, 24, 28, 30};
                for (int k = 0; k < 13; ++k) {
                    units[static_cast<std::size_t>((ordinal - 1) * 13 + k)] =
                        Le16(e + kUnitOffsets[k]);
                }
                --expected;
                // A complete run has counted down to 0; a short entry must
                // follow at once.
                if (expected == 0) {
                    expected = -1;
                }
                continue;
            }
            const bool run_complete = expected == -1 && ShortNameChecksum(e) == checksum;
            expected = 0;
            if ((attributes & kAttrVolumeLabel) != 0) {
                continue;
            }
            FoundEntry found;
            found.slot = i;
            found.entry.short_name = ShortNameText(e);
            if (run_complete) {
                found.entry.long_name = LongNameText(units);
            }
            found.entry.attributes = attributes;
            found.entry.size_bytes = Le32(e + 28);
            found.entry.first_cluster =
                Le16(e + 26) |
                (g_.type == FatType::kFat32 ? static_cast<std::uint32_t>(Le16(e + 20)) << 16 : 0);
            found.entry.write_time = Le16(e + 22);
            found.entry.write_date = Le16(e + 24);
            folder.entries.push_back(std::move(found));
        }
        folder.data = std::move(data);
        return folder;
    }

    static bool Matches(const DirEntry& entry, std::string_view name) {
        return EqualsIgnoringCase(entry.short_name, name) ||
               (!entry.long_name.empty() && EqualsIgnoringCase(entry.long_name, name));
    }

    static const FoundEntry* FindIn(const Folder& folder, std::string_view name) {
        for (const FoundEntry& found : folder.entries) {
            if (Matches(found.entry, name)) {
                return &found;
            }
        }
        return nullptr;
    }

    FolderLocation Root() const {
        FolderLocation root;
        if (g_.type == FatType::kFat32) {
            root.first_cluster = g_.root_cluster;
        } else {
            root.fixed_root = true;
        }
        return root;
    }

    FolderLocation Resolve(const DirPath& path) const {
        FolderLocation where = Root();
        DirPath walked;
        for (const std::string& part : path) {
            const Folder folder = ParseFolder(ReadFolder(where, "folder " + JoinPath(walked)));
            const FoundEntry* found = FindIn(folder, part);
            walked.push_back(part);
            if (found == nullptr) {
                Fail(Reason::kNotFound, "there is no folder " + JoinPath(walked));
            }
            if (!found->entry.is_directory()) {
                Fail(Reason::kNotADirectory, JoinPath(walked) + " is a file, not a folder");
            }
            const std::uint32_t cluster = found->entry.first_cluster;
            if (cluster == 0 && found->entry.short_name == "..") {
                where = Root();
            } else if (cluster == 0 || !IsNext(cluster)) {
                Fail(Reason::kCorrupt, "folder " + JoinPath(walked) + " starts at cluster " +
                                           std::to_string(cluster) + ", outside the volume");
            } else {
                where = FolderLocation{false, cluster};
            }
        }
        return where;
    }

    Folder LoadFolder(const DirPath& path) const {
        return ParseFolder(ReadFolder(Resolve(path), "folder " + JoinPath(path)));
    }

    std::uint64_t CountFree() const {
        std::uint64_t free = 0;
        for (std::uint32_t n = 2; n <= max_cluster(); ++n) {
            free += Get(n) == 0 ? 1 : 0;
        }
        return free;
    }

    // Before any write: no link in the FAT leaves the volume, lands on a free
    // cluster or shares a cluster with another, nor leads into `chain_head`
    // (the start of the chain to be freed).
    void CheckFatBeforeWriting(std::uint32_t chain_head) const {
        std::vector<bool> linked_to(static_cast<std::size_t>(max_cluster()) + 1, false);
        for (std::uint32_t n = 2; n <= max_cluster(); ++n) {
            const std::uint32_t v = Get(n);
            if (v == 0 || IsEnd(v) || IsBad(v)) {
                continue;
            }
            if (!IsNext(v) || Get(v) == 0 || linked_to[v]) {
                Fail(Reason::kCorrupt, "the FAT is damaged at cluster " + std::to_string(n) +
                                           ": run fsck.fat or ScanDisk on the image");
            }
            linked_to[v] = true;
        }
        if (chain_head != 0 && linked_to[chain_head]) {
            Fail(Reason::kCorrupt,
                 "the file's first cluster is also inside another chain: run "
                 "fsck.fat or ScanDisk on the image");
        }
    }

    // The FAT sectors (indices within a copy) holding the entries of `clusters`.
    std::set<std::uint32_t> SectorsOf(const std::vector<std::uint32_t>& clusters) const {
        std::set<std::uint32_t> sectors;
        for (const std::uint32_t n : clusters) {
            const std::size_t at = g_.type == FatType::kFat12   ? n + n / 2
                                   : g_.type == FatType::kFat16 ? n * 2
                                                                : n * 4;
            const std::size_t width = g_.type == FatType::kFat32 ? 4 : 2;
            sectors.insert(static_cast<std::uint32_t>(at / g_.bytes_per_sector));
            sectors.insert(static_cast<std::uint32_t>((at + width - 1) / g_.bytes_per_sector));
        }
        return sectors;
    }

    // The other FAT copies hold what the active one holds in `sectors`, which
    // are about to be written to every copy: a sector that differs would
    // carry the active copy's other entries over the other copy's.
    void CheckCopiesAgree(const std::set<std::uint32_t>& sectors) const {
        if (!g_.mirrored) {
            return;
        }
        // Entries 0 and 1 hold the media byte and the clean-shutdown flags,
        // which the copies need not share.
        const std::size_t skip = g_.type == FatType::kFat12   ? 3
                                 : g_.type == FatType::kFat16 ? 4
                                                              : 8;
        Bytes other(g_.bytes_per_sector);
        for (std::uint32_t copy = 0; copy < g_.fat_count; ++copy) {
            if (copy == g_.active_fat) {
                continue;
            }
            for (const std::uint32_t sector : sectors) {
                const std::size_t at = static_cast<std::size_t>(sector) * g_.bytes_per_sector;
                device_.Read(FatOffset(copy) + at, Writable(other.data(), other.size()));
                const std::size_t from = at < skip ? skip - at : 0;
                if (!std::equal(other.begin() + static_cast<std::ptrdiff_t>(from), other.end(),
                                fat_.begin() + static_cast<std::ptrdiff_t>(at + from))) {
                    Fail(Reason::kCorrupt,
                         "the FAT copies disagree: run fsck.fat or ScanDisk on the image");
                }
            }
        }
    }

    // Writes the FAT sectors changed since the last call to every copy (or
    // the active one alone when FAT32 mirroring is off).
    void WriteDirtyFat() {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // first sector, count
        for (const std::uint32_t s : dirty_fat_sectors_) {
            if (!runs.empty() && runs.back().first + runs.back().second == s) {
                ++runs.back().second;
            } else {
                runs.emplace_back(s, 1);
            }
        }
        dirty_fat_sectors_.clear();
        for (std::uint32_t copy = 0; copy < g_.fat_count; ++copy) {
            if (!g_.mirrored && copy != g_.active_fat) {
                continue;
            }
            for (const auto& [first, count] : runs) {
                const std::size_t at = static_cast<std::size_t>(first) * g_.bytes_per_sector;
                device_.Write(
                    FatOffset(copy) + at,
                    Readable(&fat_[at], static_cast<std::size_t>(count) * g_.bytes_per_sector));
            }
        }
    }

    // FAT32's FSInfo sector, when it is one; empty otherwise.
    Bytes ReadFsInfo() const {
        if (g_.type != FatType::kFat32 || g_.fsinfo_sector == 0) {
            return {};
        }
        Bytes sector(g_.bytes_per_sector);
        device_.Read(static_cast<std::uint64_t>(g_.fsinfo_sector) * g_.bytes_per_sector,
                     Writable(sector.data(), sector.size()));
        if (Le32(&sector[0]) != 0x41615252 || Le32(&sector[484]) != 0x61417272 ||
            Le32(&sector[508]) != 0xAA550000) {
            return {};
        }
        return sector;
    }

    void WriteFsInfoFree(Bytes& fsinfo, std::uint64_t free_clusters) {
        if (fsinfo.empty()) {
            return;
        }
        Put32(&fsinfo[488], static_cast<std::uint32_t>(free_clusters));
        device_.Write(static_cast<std::uint64_t>(g_.fsinfo_sector) * g_.bytes_per_sector,
                      Readable(fsinfo.data(), fsinfo.size()));
    }

    void Replace(const DirPath& path, std::string_view name, std::uint64_t size_bytes,
                 const ByteSource& source, DosTimestamp stamp);

    std::string description() const {
        const char* type = g_.type == FatType::kFat12   ? "FAT12"
                           : g_.type == FatType::kFat16 ? "FAT16"
                                                        : "FAT32";
        return std::string(type) + ", " + std::to_string(g_.fat_count) + " FAT" +
               (g_.fat_count == 1 ? "" : "s") + ", " + std::to_string(cluster_bytes_) +
               "-byte clusters, " + WithThousands(g_.cluster_count) + " clusters";
    }

private:
    BlockDevice& device_;
    Geometry g_;
    std::uint32_t cluster_bytes_ = 0;
    Bytes fat_;  // the active FAT copy, as stored
    std::set<std::uint32_t> dirty_fat_sectors_;
    bool poisoned_ = false;  // a write failed half-way: memory and image may differ
};

void FatVolume::Impl::Replace(const DirPath& path, std::string_view name, std::uint64_t size_bytes,
                              const ByteSource& source, DosTimestamp stamp) {
    const std::string target = JoinPath(path, name);
    if (poisoned_) {
        Fail(Reason::kIo, "an earlier write to this image failed; open it again");
    }
    if (!device_.writable()) {
        Fail(Reason::kAccessDenied, "the image is open read-only");
    }
    if (size_bytes > 0xFFFFFFFFULL) {
        Fail(Reason::kNoSpace, target + ": FAT files hold at most 4 GiB - 1 byte");
    }
    const FolderLocation where = Resolve(path);
    const Folder folder = ParseFolder(ReadFolder(where, "folder " + JoinPath(path)));
    const FoundEntry* existing = FindIn(folder, name);

    std::vector<std::uint32_t> old_chain;
    std::size_t slot = 0;
    std::optional<std::array<std::uint8_t, 11>> new_short_name;
    if (existing != nullptr) {
        const DirEntry& entry = existing->entry;
        if (entry.is_directory()) {
            Fail(Reason::kIsADirectory, target + " is a folder");
        }
        if ((entry.attributes & kAttrReadOnly) != 0) {
            Fail(Reason::kAccessDenied, target + " is read-only");
        }
        const std::uint64_t clusters = (entry.size_bytes + cluster_bytes_ - 1) / cluster_bytes_;
        old_chain = Chain(entry.first_cluster, clusters, target);
        if (old_chain.size() != clusters) {
            Fail(Reason::kCorrupt, target + ": its cluster chain does not fit its size");
        }
        // Freeing a chain that holds a folder would lose the folder.
        std::vector<std::uint32_t> folder_clusters = folder.data.clusters;
        std::sort(folder_clusters.begin(), folder_clusters.end());
        for (const std::uint32_t cluster : old_chain) {
            if (cluster == g_.root_cluster ||
                std::binary_search(folder_clusters.begin(), folder_clusters.end(), cluster)) {
                Fail(Reason::kCorrupt, target + " shares clusters with a folder");
            }
        }
        slot = existing->slot;
    } else {
        new_short_name = ShortNameBytes(name);
        if (!new_short_name) {
            Fail(Reason::kInvalidName, target + ": only 8.3 names can be created in an image");
        }
        // A deleted entry, or the end marker when what follows it in the
        // folder is end too: anything else past the marker would come alive.
        const std::size_t slots = folder.data.bytes.size() / kEntryBytes;
        bool found = false;
        for (std::size_t i = 0; i < slots && !found; ++i) {
            const std::uint8_t first = folder.data.bytes[i * kEntryBytes];
            if (i < folder.end_slot && first == 0xE5) {
                slot = i;
                found = true;
            } else if (i >= folder.end_slot) {
                const bool rest_empty =
                    i + 1 >= slots || folder.data.bytes[(i + 1) * kEntryBytes] == 0x00;
                if (first == 0x00 && rest_empty) {
                    slot = i;
                    found = true;
                }
                break;
            }
        }
        if (!found) {
            Fail(Reason::kDirectoryFull, "folder " + JoinPath(path) + " has no free entry");
        }
    }

    CheckFatBeforeWriting(old_chain.empty() ? 0 : old_chain.front());
    const std::uint64_t needed = (size_bytes + cluster_bytes_ - 1) / cluster_bytes_;
    const std::uint64_t free_before = CountFree();
    if (needed > free_before) {
        Fail(Reason::kNoSpace, target + ": " + WithThousands(size_bytes) + " bytes do not fit in " +
                                   WithThousands(free_before * cluster_bytes_) + " bytes free");
    }
    std::vector<std::uint32_t> new_chain;
    new_chain.reserve(static_cast<std::size_t>(needed));
    for (std::uint32_t n = 2; n <= max_cluster() && new_chain.size() < needed; ++n) {
        if (Get(n) == 0) {
            new_chain.push_back(n);
        }
    }

    std::vector<std::uint32_t> touched = new_chain;
    touched.insert(touched.end(), old_chain.begin(), old_chain.end());
    CheckCopiesAgree(SectorsOf(touched));

    // 1. The new contents, into clusters nothing refers to yet. Whatever the
    // source throws (even an ImageError of its own) is a source failure.
    const auto pull = [&](std::span<std::byte> buffer) {
        try {
            return source(buffer);
        } catch (const std::exception& e) {
            Fail(Reason::kSourceFailed, target + ": " + e.what());
        }
    };
    Bytes buffer;
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < new_chain.size();) {
        std::size_t run = 1;
        while (i + run < new_chain.size() && new_chain[i + run] == new_chain[i] + run &&
               (run + 1) * cluster_bytes_ <= kDataChunkBytes) {
            ++run;
        }
        buffer.assign(run * cluster_bytes_, 0);
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_bytes - written));
        std::size_t got = 0;
        while (got < want) {
            const std::size_t n = pull(Writable(buffer.data() + got, want - got));
            if (n == 0) {
                Fail(Reason::kSourceFailed, target + ": the source ended after " +
                                                WithThousands(written + got) + " of " +
                                                WithThousands(size_bytes) + " bytes");
            }
            got += std::min(n, want - got);
        }
        device_.Write(ClusterOffset(new_chain[i]), Readable(buffer.data(), buffer.size()));
        written += got;
        i += run;
    }
    std::uint8_t extra = 0;
    if (pull(Writable(&extra, 1)) != 0) {
        Fail(Reason::kSourceFailed,
             target + ": the source gave more than " + WithThousands(size_bytes) + " bytes");
    }

    try {
        // 2. Chain them in every FAT copy; FSInfo counts them as used.
        Bytes fsinfo = ReadFsInfo();
        for (std::size_t i = 0; i < new_chain.size(); ++i) {
            Set(new_chain[i], i + 1 < new_chain.size() ? new_chain[i + 1] : EndMark());
        }
        WriteDirtyFat();
        WriteFsInfoFree(fsinfo, free_before - new_chain.size());
        device_.Flush();

        // 3. The one directory entry, in one sector write.
        const std::size_t entry_at = slot * kEntryBytes;
        const std::uint64_t sector_offset =
            folder.data.sector_offsets[entry_at / g_.bytes_per_sector];
        const std::size_t in_sector = entry_at % g_.bytes_per_sector;
        Bytes sector(g_.bytes_per_sector);
        device_.Read(sector_offset, Writable(sector.data(), sector.size()));
        std::uint8_t* e = &sector[in_sector];
        if (new_short_name) {
            std::memset(e, 0, kEntryBytes);
            std::memcpy(e, new_short_name->data(), 11);
            e[11] = kAttrArchive;
            Put16(e + 14, stamp.time);
            Put16(e + 16, stamp.date);
        } else {
            e[11] |= kAttrArchive;
        }
        const std::uint32_t first = new_chain.empty() ? 0 : new_chain.front();
        Put16(e + 18, stamp.date);  // last access
        if (g_.type == FatType::kFat32) {
            Put16(e + 20, first >> 16);  // elsewhere the field is not ours to write
        }
        Put16(e + 22, stamp.time);
        Put16(e + 24, stamp.date);
        Put16(e + 26, first & 0xFFFF);
        Put32(e + 28, static_cast<std::uint32_t>(size_bytes));
        device_.Write(sector_offset, Readable(sector.data(), sector.size()));
        device_.Flush();

        // 4. Free the old chain.
        if (!old_chain.empty()) {
            for (const std::uint32_t cluster : old_chain) {
                Set(cluster, 0);
            }
            WriteDirtyFat();
            WriteFsInfoFree(fsinfo, free_before - new_chain.size() + old_chain.size());
            device_.Flush();
        }
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

// ---------------------------------------------------------------- readers

FatFileReader::FatFileReader(const FatVolume& volume, std::uint32_t first_cluster,
                             std::uint32_t size_bytes)
    : volume_(&volume),
      first_cluster_(first_cluster),
      size_bytes_(size_bytes),
      cluster_(first_cluster) {}

void FatFileReader::Seek(std::uint32_t position) {
    position = std::min(position, size_bytes_);
    const std::uint32_t cluster_bytes = volume_->impl_->cluster_bytes();
    if (position / cluster_bytes < cluster_index_) {
        cluster_ = first_cluster_;
        cluster_index_ = 0;
    }
    position_ = position;
}

std::size_t FatFileReader::Read(std::span<std::byte> out) {
    const FatVolume::Impl& v = *volume_->impl_;
    const std::uint32_t cluster_bytes = v.cluster_bytes();
    std::size_t done = 0;
    while (done < out.size() && position_ < size_bytes_) {
        // Follow the chain to the cluster holding the position; the walk is
        // bounded by the file's size, so a loop cannot hang it.
        const std::uint32_t index = position_ / cluster_bytes;
        while (cluster_index_ < index) {
            const std::uint32_t next = v.Get(cluster_);
            if (!v.IsNext(next)) {
                Fail(Reason::kCorrupt, "a file's cluster chain ends before its size");
            }
            cluster_ = next;
            ++cluster_index_;
        }
        if (!v.IsNext(cluster_)) {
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
        while (span_bytes < wanted) {
            const std::uint32_t next = v.Get(last);
            if (next != last + 1 || !v.IsNext(next)) {
                break;
            }
            last = next;
            ++extra_clusters;
            span_bytes += cluster_bytes;
        }
        const std::size_t n = static_cast<std::size_t>(std::min(span_bytes, wanted));
        v.device().Read(v.ClusterOffset(cluster_) + in_cluster, out.subspan(done, n));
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
FatVolume::~FatVolume() = default;

FatType FatVolume::type() const {
    return impl_->geometry().type;
}
std::uint32_t FatVolume::bytes_per_cluster() const {
    return impl_->cluster_bytes();
}
std::string FatVolume::description() const {
    return impl_->description();
}

std::vector<DirEntry> FatVolume::List(const DirPath& folder) const {
    std::vector<DirEntry> entries;
    for (Impl::FoundEntry& found : impl_->LoadFolder(folder).entries) {
        entries.push_back(std::move(found.entry));
    }
    return entries;
}

std::optional<DirEntry> FatVolume::Find(const DirPath& folder, std::string_view name) const {
    const Impl::Folder loaded = impl_->LoadFolder(folder);
    const Impl::FoundEntry* found = Impl::FindIn(loaded, name);
    if (found == nullptr) {
        return std::nullopt;
    }
    return found->entry;
}

FatFileReader FatVolume::OpenFile(const DirPath& folder, std::string_view name) const {
    const std::optional<DirEntry> entry = Find(folder, name);
    if (!entry) {
        Fail(Reason::kNotFound, "there is no file " + JoinPath(folder, name));
    }
    if (entry->is_directory()) {
        Fail(Reason::kIsADirectory, JoinPath(folder, name) + " is a folder");
    }
    const Geometry& g = impl_->geometry();
    if (entry->size_bytes > static_cast<std::uint64_t>(g.cluster_count) * impl_->cluster_bytes()) {
        Fail(Reason::kCorrupt, JoinPath(folder, name) + " is larger than the volume");
    }
    impl_->CheckFileChain(entry->first_cluster, entry->size_bytes, JoinPath(folder, name));
    return FatFileReader(*this, entry->first_cluster, entry->size_bytes);
}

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

std::uint64_t FatVolume::free_bytes() const {
    return impl_->CountFree() * impl_->cluster_bytes();
}

}  // namespace platform::fat
