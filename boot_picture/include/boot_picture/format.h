// SPDX-License-Identifier: GPL-3.0-or-later
// The one format C:\LOGO.SYS takes, and the picture it holds: what the
// verdict, the encoder and the decoder agree on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace boot_picture {

// A Windows BMP with the 40-byte BITMAPINFOHEADER, 320 by 400 pixels (shown
// stretched to the 4:3 screen), 8 bits per pixel with a palette of 256
// colours, uncompressed, rows stored bottom-up.
inline constexpr int kBootPictureWidthPx = 320;
inline constexpr int kBootPictureHeightPx = 400;
inline constexpr int kBootPictureColors = 256;
inline constexpr std::uint32_t kBmpFileHeaderBytes = 14;
inline constexpr std::uint32_t kBmpInfoHeaderBytes = 40;
inline constexpr std::uint32_t kBootPicturePaletteBytes = 4 * kBootPictureColors;
// Where the pixels start in a boot picture written the plain way: right after
// the two headers and the palette.
inline constexpr std::uint32_t kBootPicturePixelOffsetBytes =
    kBmpFileHeaderBytes + kBmpInfoHeaderBytes + kBootPicturePaletteBytes;
// Enough of the start of a file for every field the verdict looks at.
inline constexpr std::size_t kBootPictureHeadBytes = kBootPicturePixelOffsetBytes;
// Where the header keeps "important colours" (biClrImportant), which Windows
// 95 reads at boot as the first palette entry to cycle.
inline constexpr std::size_t kFirstAnimatedIndexOffsetBytes = 50;

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

using Palette = std::array<Rgb, kBootPictureColors>;

// A picture of palette indices: what the encoder writes and the decoder
// gives back. A boot picture is 320 by 400; the decoder also gives the
// pixels of other 8-bit pictures, to show what a wrong file holds.
struct IndexedPicture {
    int width_px = kBootPictureWidthPx;
    int height_px = kBootPictureHeightPx;
    // The colours as the file stores them, 8 bits a channel; entries a short
    // palette leaves out are black.
    Palette palette{};
    // width_px * height_px indices, top row first.
    std::vector<std::uint8_t> indices;
    // The header's "important colours": the first palette entry Windows 95
    // cycles, up to entry 255. 0 (and anything past 255) cycles nothing.
    std::uint32_t first_animated_index = 0;

    bool operator==(const IndexedPicture&) const = default;
};

}  // namespace boot_picture
