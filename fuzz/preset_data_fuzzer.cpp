// SPDX-License-Identifier: GPL-3.0-or-later
// The preset data of a SoundFont cut down to a tune's presets: the first 16
// bytes of the input are the programs (a bit each), the rest the body of a
// pdta list. Whatever the bytes, the filter reads only inside them; what it
// gives back is smaller, holds no preset outside the programs, and reads as
// preset data again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "filtered_soundfont.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kProgramBytes = 16;
    if (size < kProgramBytes) {
        return 0;
    }
    platform::ProgramSet programs;
    for (std::size_t bit = 0; bit < programs.size(); ++bit) {
        programs[bit] = ((data[bit / 8] >> (bit % 8)) & 1) != 0;
    }
    const std::span<const std::uint8_t> body(data + kProgramBytes, size - kProgramBytes);
    const auto filtered = platform::FilterPresetData(body, programs);
    if (!filtered) {
        return 0;
    }
    FUZZ_CHECK(filtered->size() < body.size(), "the filter kept every preset");
    FUZZ_CHECK(!platform::FilterPresetData(*filtered, programs).has_value(),
               "a preset outside the programs kept");
    // The result starts with its preset headers; with a preset among them
    // (one besides the terminal record), it reads as well formed again.
    FUZZ_CHECK(filtered->size() >= 8, "no preset headers");
    const std::size_t header_bytes = (*filtered)[4] | (*filtered)[5] << 8 | (*filtered)[6] << 16 |
                                     std::size_t{(*filtered)[7]} << 24;
    if (header_bytes >= 2 * 38) {
        FUZZ_CHECK(platform::FilterPresetData(*filtered, platform::ProgramSet()).has_value(),
                   "the result does not read as preset data");
    }
    return 0;
}
