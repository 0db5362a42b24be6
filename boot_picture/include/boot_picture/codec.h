// SPDX-License-Identifier: GPL-3.0-or-later
// The boot picture's bytes from an indexed picture and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "boot_picture/format.h"

namespace boot_picture {

// The BMP file of the picture: the 40-byte Windows header with every field
// as Windows 95 reads it (the first animated entry in "important colours"),
// the 256-entry palette, and the rows bottom-up, each padded to 4 bytes.
// A 320 by 400 picture makes a proper boot picture. Throws
// std::invalid_argument when the size is not positive or the indices do not
// fill it.
std::string EncodeBootPicture(const IndexedPicture& picture);

// The pixels, palette and first animated entry of an uncompressed 8-bit BMP
// held whole in memory, whichever of its fields the verdict finds wrong:
// another size, rows stored top-down, a short palette, a longer header.
// Nothing for what has no such pixels to give: another colour depth, a
// compressed file, a file cut short before its last row, or no BMP at all;
// the verdict then names the reason. Reads no byte outside `file_bytes`.
std::optional<IndexedPicture> DecodeBootPicture(std::string_view file_bytes);

}  // namespace boot_picture
