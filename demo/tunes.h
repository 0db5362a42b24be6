// SPDX-License-Identifier: GPL-3.0-or-later
// The demo's tunes, composed in code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

struct Tune {
    std::string file_name;
    std::vector<std::uint8_t> bytes;  // a whole Standard MIDI File
};

// Three short original pieces in different keys and tempos, each a format 1
// Standard MIDI File: a tempo track, then one track per instrument.
// Deterministic: every call yields the same bytes.
std::vector<Tune> MakeTunes();

}  // namespace demo
