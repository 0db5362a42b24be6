// SPDX-License-Identifier: GPL-3.0-or-later
// The program's one random generator.
#pragma once

#include <cstdint>

namespace platform {

// Seeds the generator from a high-resolution clock mixed with the process id,
// so two runs started in the same second draw differently.
void Randomize();

// A whole number spread evenly over 0 .. range - 1, without modulo bias.
// A range below 1 names no numbers: it gives 0 and draws nothing.
std::int32_t Random(std::int32_t range);

}  // namespace platform
