// SPDX-License-Identifier: GPL-3.0-or-later
// Directory listing with wildcards, in the manner of the Windows
// FindFirstFileA / FindNextFileA / FindClose calls.
//
// Entries come in the order the drive lists them (no sorting), "." and ".."
// never. As on Windows 95, a pattern matches a file's long name or its 8.3
// short name (a disk image's stored one; for a host folder the one Windows 95
// would make, see drives/private/short_name.h), so "*.MID" also finds
// "song.midi" by its short name SONG~1.MID; the long name is the one
// reported. A pattern's name part matches without regard to case (ASCII
// letters; other bytes match themselves), '*' standing for any run of
// characters and '?' for any one character; '[', '\' and the like have no
// special meaning. A pattern ending in ".*" also matches the names its part
// before ".*" matches, so "*.*" matches every name and "README.*" matches
// "README". No entry is left out for its kind: sub-directories, hidden (dot)
// and read-only entries all match. A listing holds one directory stream,
// however many entries the folder has (a host folder with long names is
// read once more, for the short names it holds already).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DEVICE = 0x40;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr std::size_t MAX_PATH = 260;

struct WIN32_FIND_DATAA {
    // DIRECTORY and HIDDEN (names starting with '.') as the listing tells
    // them; NORMAL otherwise. READONLY is not reported: finding it would cost
    // a stat call per entry. A symbolic link is reported as what it is, not as
    // what it points to.
    std::uint32_t dwFileAttributes = 0;
    char cFileName[MAX_PATH] = {};
    // The 8.3 short name, or "" when the long name is a valid one itself.
    char cAlternateFileName[14] = {};
};

struct FindContext;
using FindHandle = FindContext*;

// Windows' INVALID_HANDLE_VALUE: no match, or the folder cannot be listed.
inline FindHandle const INVALID_FIND_HANDLE = nullptr;

// `pattern` is a DOS path whose last component may hold wildcards; a bare
// pattern ("*.BMP") lists the working directory.
FindHandle FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* find_data);
bool FindNextFileA(FindHandle handle, WIN32_FIND_DATAA* find_data);
bool FindClose(FindHandle handle);

// What a DOS path names, on whatever drive holds it (a host folder or a disk
// image), as GetFileAttributesA tells it: FILE_ATTRIBUTE_DIRECTORY for a
// folder, FILE_ATTRIBUTE_NORMAL for a file, FILE_ATTRIBUTE_DEVICE for a host
// device, FIFO or socket, INVALID_FILE_ATTRIBUTES when nothing is there or
// the drive is unmapped or unusable. Only looks: nothing is locked or
// written.
std::uint32_t GetFileAttributesA(const char* dos_path);

// The wildcard rule above, for one name.
bool MatchesWildcard(std::string_view pattern, std::string_view name);

}  // namespace platform
