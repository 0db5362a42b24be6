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
// sections, each name terminated, the list ended by a second terminator.
#pragma once

#include <cstdint>

namespace platform {

// Reads from the user's WIN.INI, that is C:\WINDOWS\WIN.INI.
std::uint32_t GetProfileStringA(const char* section, const char* key, const char* default_value,
                                char* buffer, std::uint32_t buffer_size);

// Reads from the named profile file (a DOS path, see dos_path.h).
std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* default_value, char* buffer,
                                       std::uint32_t buffer_size, const char* file_name);

}  // namespace platform
