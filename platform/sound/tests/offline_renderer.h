// SPDX-License-Identifier: GPL-3.0-or-later
// For the tests: a tune rendered as fast as the machine allows through the
// device's own steps (its preparation, its instruments, its player) with no
// audio output, and what those steps had selected before the tune played.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "synth_preparation.h"

namespace test_support {

// A channel's preset as FluidSynth has it selected.
struct SelectedPreset {
    int bank = 0;
    int program = 0;

    friend bool operator==(const SelectedPreset&, const SelectedPreset&) = default;
};

struct OfflineRendering {
    // Per channel (0 to 15) before the tune played; nothing for a channel
    // without a preset.
    std::array<std::optional<SelectedPreset>, 16> selected_before_play;
    // Interleaved stereo at the device's sample rate: the whole tune, until
    // its last notes have died away (the player adds two seconds for reverb).
    std::vector<float> samples;
    // How many presets the synthesizer has of the SoundFont.
    int preset_count = 0;
};

// Nothing when the SoundFont or the synthesizer fails.
std::optional<OfflineRendering> RenderOffline(
    const std::vector<std::uint8_t>& smf, const std::filesystem::path& soundfont,
    platform::SynthPreparation::SoundFontLoad load =
        platform::SynthPreparation::SoundFontLoad::kTunesPresets);

}  // namespace test_support
