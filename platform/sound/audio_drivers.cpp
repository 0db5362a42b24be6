// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio_drivers.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "platform/config.h"

namespace platform {
namespace {

// FluidSynth's own default, named here so that it is checked like any other.
constexpr const char* kDefaultAudioFile = "fluidsynth.wav";

void ConfigureFile(const FluidSynthLibrary& fluid, fluid_settings_t* settings) {
    fluid.fluid_settings_setstr(settings, "audio.file.name", AudioFileName().c_str());
}

void ConfigureJack(const FluidSynthLibrary& fluid, fluid_settings_t* settings) {
    // Connected to the system's playback ports, as the other drivers are to
    // the default device.
    fluid.fluid_settings_setint(settings, "audio.jack.autoconnect", 1);
}

// name, callback, held until audible, opened by the device's thread,
// writes a file, probe, extra settings
constexpr std::array kAudioDrivers = {
    AudioDriver{"pulseaudio", true, true, true, false, DriverProbe::kPulseServer, nullptr},
    AudioDriver{"alsa", true, true, false, false, DriverProbe::kAlsaDefaultDevice, nullptr},
    AudioDriver{"jack", true, false, false, false, DriverProbe::kNone, ConfigureJack},
    AudioDriver{"oss", true, true, false, false, DriverProbe::kNone, nullptr},
    AudioDriver{"file", false, true, false, true, DriverProbe::kAudioFile, ConfigureFile},
};

// Tried in this order when TESSARY_AUDIO_DRIVER names none: PipeWire
// desktops serve PulseAudio's protocol too.
constexpr std::array<std::string_view, 2> kDefaultDrivers = {"pulseaudio", "alsa"};

}  // namespace

AudioDriver FindAudioDriver(std::string_view name) {
    const auto listed = std::ranges::find(kAudioDrivers, name, &AudioDriver::name);
    if (listed != kAudioDrivers.end()) {
        return *listed;
    }
    return AudioDriver{name, false, true, false, false, DriverProbe::kNone, nullptr};
}

std::vector<std::string> AudioDriverCandidates() {
    if (auto named = LookUpConfig(kAudioDriverVariable).value) {
        return {*named};
    }
    return {kDefaultDrivers.begin(), kDefaultDrivers.end()};
}

bool AnyAsksPulse(const std::vector<std::string>& candidates) {
    return std::ranges::any_of(candidates, [](const std::string& name) {
        return FindAudioDriver(name).probe == DriverProbe::kPulseServer;
    });
}

std::string AudioFileName() {
    return LookUpConfig(kAudioFileVariable).value.value_or(kDefaultAudioFile);
}

}  // namespace platform
