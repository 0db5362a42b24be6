// The program's one random generator.
#pragma once

#include <cstdint>

namespace platform {

// Seeds the generator from a high-resolution clock, so two runs started in
// the same second draw differently.
void Randomize();

// A whole number spread evenly over 0 .. range - 1, without modulo bias.
// `range` must be positive.
std::int32_t Random(std::int32_t range);

}  // namespace platform
