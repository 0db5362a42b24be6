// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "boot_picture/codec.h"
#include "little_endian.h"

namespace boot_picture {

// Writes an IndexedPicture as one BMP string, strictly in file order: the two headers, the
// palette, then the rows from the bottom up. Everything is appended, so each field's offset
// follows from what was written before it, and adding or dropping a field shifts all later ones.
// The sizes are checked before the first byte is written, and bad input throws.
std::string EncodeBootPicture(const IndexedPicture& picture) {
    if (picture.width_px <= 0 || picture.height_px <= 0) {
        throw std::invalid_argument("a picture to encode needs a positive width and height");
    }
    const auto width_px = static_cast<std::size_t>(picture.width_px);
    const auto height_px = static_cast<std::size_t>(picture.height_px);
    // Dividing avoids a product that could overflow. For 320 by 400, 127999 indices give 399 rows
    // and are refused; the width is known to be nonzero here.
    if (picture.indices.size() / width_px != height_px || picture.indices.size() % width_px != 0) {
        throw std::invalid_argument("the indices do not fill the picture to encode");
    }
    const std::size_t row_bytes = (width_px + 3) / 4 * 4;
    const std::size_t image_bytes = row_bytes * height_px;
    // For 320 by 400 this is 1078 + 128000 = 129078 bytes.
    const std::size_t file_bytes = kBootPicturePixelOffsetBytes + image_bytes;
    if (file_bytes > UINT32_MAX) {
        throw std::invalid_argument("a picture to encode must fit a BMP's 32-bit sizes");
    }
    std::string out;
    out.reserve(file_bytes);
    out += "BM";
    PutU32(out, static_cast<std::uint32_t>(file_bytes));
    PutU32(out, 0);  // two reserved words
    PutU32(out, kBootPicturePixelOffsetBytes);
    PutU32(out, kBmpInfoHeaderBytes);
    PutU32(out, static_cast<std::uint32_t>(width_px));
    PutU32(out, static_cast<std::uint32_t>(height_px));  // positive: rows bottom-up
    PutU16(out, 1);                                      // planes
    PutU16(out, 8);                                      // bits per pixel
    PutU32(out, 0);  // BI_RGB: Windows 95 does not show RLE8 at boot
    PutU32(out, static_cast<std::uint32_t>(image_bytes));
    // 2835 pixels per metre is 72 dpi, what most programs write.
    PutU32(out, 2835);
    PutU32(out, 2835);
    PutU32(out, kBootPictureColors);  // colours used
    PutU32(out, picture.first_animated_index);
    for (const Rgb& c : picture.palette) {
        // The braces make this an initializer list, so the closing zero byte is appended like the
        // others.
        out += {static_cast<char>(c.b), static_cast<char>(c.g), static_cast<char>(c.r), '\0'};
    }
    // The unsigned counter is tested before it is decremented, so the body sees height_px - 1 down
    // to 0 and the loop ends without wrapping.
    for (std::size_t y = height_px; y-- > 0;) {
        const auto* row = picture.indices.data() + y * width_px;
        out.append(reinterpret_cast<const char*>(row), width_px);
        // Appends zero to three bytes; the decoder rounds its row length the same way.
        out.append(row_bytes - width_px, '\0');
    }
    return out;
}

}  // namespace boot_picture
