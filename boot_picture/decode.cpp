// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "boot_picture/codec.h"
#include "little_endian.h"

namespace boot_picture {

// Turns the bytes of an uncompressed 8-bit BMP into an IndexedPicture in two phases: the header is
// read and checked first, and only then is anything allocated or copied. The opening size check is
// what allows the reads at fixed offsets, the last of which ends at byte 54. The range checks
// after it bound the palette and pixel loops, which do no checking of their own. A failed check
// gives nullopt, not a partial picture.
std::optional<IndexedPicture> DecodeBootPicture(std::string_view file_bytes) {
    if (file_bytes.size() < kBmpFileHeaderBytes + kBmpInfoHeaderBytes ||
        file_bytes.substr(0, 2) != "BM") {
        return std::nullopt;
    }
    const std::uint32_t info_header_bytes = U32At(file_bytes, kBmpFileHeaderBytes);
    const std::uint32_t pixel_offset_bytes = U32At(file_bytes, 10);
    const std::int32_t width_px = S32At(file_bytes, 18);
    const std::int32_t height_px = S32At(file_bytes, 22);
    const std::uint32_t bits_per_pixel = U16At(file_bytes, 28);
    const std::uint32_t compression = U32At(file_bytes, 30);
    const std::uint32_t colors_used = U32At(file_bytes, 46);
    // Every header from 40 bytes up starts with the same fields; the palette
    // follows the header, whatever its length.
    if (info_header_bytes < kBmpInfoHeaderBytes || bits_per_pixel != 8 || compression != 0 ||
        width_px <= 0 || height_px == 0 || height_px == INT32_MIN) {
        return std::nullopt;
    }
    // A longer header pushes the palette back: 124 bytes of it start the palette at 138 instead of
    // 54.
    const std::uint64_t palette_start_bytes =
        std::uint64_t{kBmpFileHeaderBytes} + info_header_bytes;
    // Zero stands for the full 256 colours; larger counts are capped because the palette array has
    // no room for more.
    const std::uint64_t palette_colors =
        colors_used == 0 ? kBootPictureColors
                         : std::min<std::uint64_t>(colors_used, kBootPictureColors);
    const std::uint64_t width = static_cast<std::uint64_t>(width_px);
    // Negating is defined here only because INT32_MIN was refused above.
    const std::uint64_t rows = static_cast<std::uint64_t>(height_px < 0 ? -height_px : height_px);
    // Stored rows are rounded up to a multiple of 4 bytes, so a width of 33 takes 36.
    const std::uint64_t row_bytes = (width + 3) / 4 * 4;
    // All in 64 bits: none of these can overflow from 32-bit fields.
    if (palette_start_bytes + 4 * palette_colors > file_bytes.size() ||
        pixel_offset_bytes + row_bytes * rows > file_bytes.size()) {
        return std::nullopt;
    }

    IndexedPicture picture;
    picture.width_px = width_px;
    picture.height_px = static_cast<int>(rows);
    picture.first_animated_index = U32At(file_bytes, kFirstAnimatedIndexOffsetBytes);
    for (std::uint64_t i = 0; i < palette_colors; ++i) {
        const std::size_t at = static_cast<std::size_t>(palette_start_bytes + 4 * i);
        // The file stores blue, green, red and a fourth byte, which is skipped.
        picture.palette[static_cast<std::size_t>(i)] = {
            static_cast<std::uint8_t>(file_bytes[at + 2]),
            static_cast<std::uint8_t>(file_bytes[at + 1]),
            static_cast<std::uint8_t>(file_bytes[at])};
    }
    // The range check above keeps this size below that of the file, so a header claiming a huge
    // picture cannot cause a huge allocation.
    picture.indices.resize(static_cast<std::size_t>(width * rows));
    for (std::uint64_t y = 0; y < rows; ++y) {
        // A positive height stores the bottom row first.
        const std::uint64_t stored_row = height_px > 0 ? rows - 1 - y : y;
        const char* from = file_bytes.data() + pixel_offset_bytes + stored_row * row_bytes;
        std::copy(from, from + width,
                  picture.indices.begin() + static_cast<std::ptrdiff_t>(y * width));
    }
    return picture;
}

}  // namespace boot_picture
