// SPDX-License-Identifier: GPL-3.0-or-later
#include "animated_band.h"

#include <cstddef>
#include <cstdint>

namespace logo {

// Overwrites the bottom rows with the animated palette indices in ascending order across the
// width; rows must not exceed the height, or the unsigned start row wraps.
void PaintAnimatedBand(boot_picture::IndexedPicture& picture, int rows) {
    const auto width = static_cast<std::size_t>(picture.width_px);
    const auto height = static_cast<std::size_t>(picture.height_px);
    const std::size_t first = picture.first_animated_index;
    const std::size_t cycling = boot_picture::kBootPictureColors - first;
    for (std::size_t y = height - static_cast<std::size_t>(rows); y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            // 320 columns and 20 entries: x = 16 gives first + 1.
            picture.indices[y * width + x] = static_cast<std::uint8_t>(first + x * cycling / width);
        }
    }
}

}  // namespace logo
