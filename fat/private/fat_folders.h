// SPDX-License-Identifier: GPL-3.0-or-later
// Folders of a FAT volume: the fixed root of FAT12/16 or a cluster chain,
// read whole (Windows never makes one of more than 65,536 entries), their
// entries parsed, paths resolved, and a slot found for a new entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fat_boot_sector.h"
#include "fat_table.h"

namespace fat {

inline constexpr std::size_t kEntryBytes = 32;
// Windows never makes a folder of more entries; a longer chain is damage.
inline constexpr std::uint64_t kMaxFolderBytes = 65536 * kEntryBytes;

// What every part of the engine reads through.
struct VolumeParts {
    BlockDevice& device;
    const Geometry& g;
    FatTable& table;
};

// Where a folder's entries are: the fixed root of FAT12/16, or a chain.
struct FolderLocation {
    bool fixed_root = false;
    std::uint32_t first_cluster = 0;
};

struct FoundEntry {
    DirEntry entry;
    std::size_t slot = 0;  // index of the short entry in the folder
};

struct Folder {
    Bytes bytes;                                // every slot, as stored
    std::vector<std::uint64_t> sector_offsets;  // where each sector of `bytes` lies
    std::vector<std::uint32_t> clusters;        // the chain; empty for the fixed root
    std::vector<FoundEntry> entries;            // deleted entries and labels left out
    std::size_t end_slot = 0;  // the first slot that ends the folder (0x00), or its size

    std::size_t slot_count() const { return bytes.size() / kEntryBytes; }
    const FoundEntry* Find(std::string_view name) const;
    // A slot a new entry can take: a deleted entry, or the end marker when
    // every slot after it is end too (anything else past the marker would
    // come alive). Nothing when the folder is full.
    std::optional<std::size_t> FreeSlot() const;
};

FolderLocation RootFolder(const Geometry& g);
// The folder at `path`; kNotFound, kNotADirectory, kCorrupt.
FolderLocation ResolveFolder(const VolumeParts& v, const DirPath& path);
// Reads and parses a folder; `what` names it in messages.
Folder ReadFolder(const VolumeParts& v, const FolderLocation& where, const std::string& what);
Folder LoadFolder(const VolumeParts& v, const DirPath& path);

// The stored 8.3 name as "NAME.EXT", blanks trimmed, a leading 0x05 given
// back as 0xE5.
std::string ShortNameText(const std::uint8_t* raw11);
// The 11 stored bytes of a new entry's short name, or nothing when `name`
// is not a valid 8.3 name (letters upper-cased).
std::optional<std::array<std::uint8_t, 11>> ShortNameBytes(std::string_view name);

}  // namespace fat
