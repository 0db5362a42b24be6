// SPDX-License-Identifier: GPL-3.0-or-later
// The palette animation of the boot screen: while it boots, Windows 95
// rotates the palette entries from the first animated one up to entry 255,
// one step at a time, and every pixel painted with them changes colour.
#pragma once

#include <cstdint>

#include "boot_picture/format.h"

namespace boot_picture {

// How many steps bring the palette back to where it started: the number of
// entries rotated, or 1 for a palette that does not move.
int PaletteCycleSteps(std::uint32_t first_animated_index);

// The palette after `step` steps. Each step moves the colour of each rotated
// entry to the entry below it, and the lowest one's colour to entry 255;
// entries below the first animated one never change.
Palette CycledPalette(const Palette& palette, std::uint32_t first_animated_index,
                      std::uint64_t step);

}  // namespace boot_picture
