// SPDX-License-Identifier: GPL-3.0-or-later
#include "boot_picture/palette_cycle.h"

#include <cstddef>

namespace boot_picture {
namespace {

// Computes the palette rotation by index arithmetic, without keeping any state between steps. Both
// functions rest on this one test, which also keeps the number of rotated entries from being zero.
// Steps are reduced modulo that number, so any count works.
bool Animates(std::uint32_t first_animated_index) {
    return first_animated_index > 0 && first_animated_index < kBootPictureColors;
}

}  // namespace

int PaletteCycleSteps(std::uint32_t first_animated_index) {
    return Animates(first_animated_index)
               ? kBootPictureColors - static_cast<int>(first_animated_index)
               : 1;
}

Palette CycledPalette(const Palette& palette, std::uint32_t first_animated_index,
                      std::uint64_t step) {
    if (!Animates(first_animated_index)) {
        return palette;
    }
    const std::size_t first = first_animated_index;
    const std::size_t rotated = palette.size() - first;
    const std::size_t shift = static_cast<std::size_t>(step % rotated);
    Palette cycled = palette;
    for (std::size_t i = 0; i < rotated; ++i) {
        // From 236, 20 entries rotate: at shift 1, entry 236 takes 237's colour and 255 takes
        // 236's.
        cycled[first + i] = palette[first + (i + shift) % rotated];
    }
    return cycled;
}

}  // namespace boot_picture
