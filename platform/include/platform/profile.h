// SPDX-License-Identifier: GPL-3.0-or-later
// Readers for Windows profile (INI) files, with the Windows calling
// conventions: a caller's buffer and its size go in, the count of characters
// placed in it comes out.
//
// Reproduced Windows behaviour: section and key names match without regard to
// case; blanks around names and values are trimmed; one matching pair of
// outer quotes (" or ') is removed from a value; lines starting with ';' are
// comments, but text after a value is part of the value; the first of
// duplicate sections and keys wins; CR, LF and CRLF all end lines. A value
// longer than the buffer is cut to size - 1 characters and the result is
// always terminated. A missing file, section or key gives the default with
// its trailing blanks stripped (so " " gives "").
//
// A null key lists the keys of the section, a null section lists the
// sections, each name once, terminated, the list ended by a second
// terminator; a list that does not fit has its last name cut and the count is
// size - 2. A size of 0 writes nothing and gives 0; a null default is "".
//
// Only the start of an overlong line (64 KiB) is kept and the file is read in
// fixed chunks, stopping once the answer is known, so any file costs bounded
// memory. A file that is no regular file (a directory, a pipe) or cannot be
// opened reads as missing; a NUL byte ends a line like CR and LF do, so the
// count always matches the text in the buffer.
#pragma once

#include <cstdint>

namespace platform {

// The user's WIN.INI, which GetProfileStringA reads.
inline constexpr const char* kUserProfilePath = "C:\\WINDOWS\\WIN.INI";

// Reads from the user's WIN.INI, kUserProfilePath.
std::uint32_t GetProfileStringA(const char* section, const char* key, const char* default_value,
                                char* buffer, std::uint32_t buffer_size);

// Reads from the named profile file (a DOS path, see dos_path.h). As on
// Windows, a bare file name without any folder names a file in C:\WINDOWS; a
// null name reads as a missing file.
std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* default_value, char* buffer,
                                       std::uint32_t buffer_size, const char* file_name);

}  // namespace platform
