// SPDX-License-Identifier: GPL-3.0-or-later
// The choice of the audio output, made the same way by a device that will
// play through it and by the report of what a run would do.
#pragma once

#include <fluidsynth.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio_drivers.h"
#include "fluidsynth_library.h"
#include "platform/mci.h"

namespace platform {

// What the one choosing made of a driver that passed its looks.
struct DriverOpening {
    bool chosen = false;  // the output is this driver's; the trying ends
    bool opened = false;  // and it is open now (rather than later, or never here)
    std::string note;     // why it was not chosen, or what was left undone
};
using OpenDriver = std::function<DriverOpening(const AudioDriver& driver)>;

struct OutputChoice {
    std::optional<AudioDriver> driver;     // the one chosen
    std::vector<AudioDriverTrial> trials;  // every driver tried, in order
};

// Tries `candidates` in order until one is chosen. A driver is passed over
// when this FluidSynth lacks it or its probe fails; else `settings` are set
// up for it (audio.driver and its own settings) and it is given to `open`.
// `pulse_answers`, when not known yet, is asked once, when a probe needs it.
OutputChoice ChooseAudioOutput(const FluidSynthLibrary& fluid, fluid_settings_t* settings,
                               const std::vector<std::string>& candidates,
                               std::optional<bool> pulse_answers, const OpenDriver& open);

}  // namespace platform
