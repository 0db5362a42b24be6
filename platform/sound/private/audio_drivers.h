// SPDX-License-Identifier: GPL-3.0-or-later
// The FluidSynth audio drivers a sequencer device plays through, and what
// the device must know of each, in one table in the manner of FluidSynth's
// own list of drivers: nothing else names a driver.
//
// From the environment or the settings file (platform/config.h):
//   TESSARY_AUDIO_DRIVER  a FluidSynth audio driver; by default PulseAudio, then ALSA
//   TESSARY_AUDIO_FILE    the file the "file" driver writes (default fluidsynth.wav)
#pragma once

#include <fluidsynth.h>

#include <string>
#include <string_view>
#include <vector>

#include "fluidsynth_library.h"

namespace platform {

// What is looked at before a driver is tried (see output_probes.h), and
// passes it over when the look fails.
enum class DriverProbe {
    kNone,
    kPulseServer,        // a PulseAudio server answers
    kAlsaDefaultDevice,  // ALSA's default device is not PulseAudio's plugin, or a server answers
    kAudioFile,          // the driver's file can be written and is a regular file
};

struct AudioDriver {
    std::string_view name;
    // FluidSynth can render through the device's callback, so the output is
    // claimed before the synthesizer is ready. Without one the driver renders
    // the synthesizer itself.
    bool has_callback;
    // The output gets nothing before the tune starts: a callback waits for
    // it, and a driver without one is opened only then. A driver that is not
    // held renders silence until then (a JACK client must answer every cycle).
    bool held_until_audible;
    // Connecting takes a while (a sound server's round trips): the device's
    // own thread opens it while the program goes on.
    bool opened_by_device_thread;
    // Its output is a file, which merely opening it would make.
    bool writes_file;
    DriverProbe probe;
    // Settings of its own, beyond audio.driver; may be null.
    void (*configure)(const FluidSynthLibrary& fluid, fluid_settings_t* settings);
};

// The table's entry for `name`; a driver it does not list is taken as one
// without a callback, held until audible, with no probe of its own. (Every
// driver is also passed over when this FluidSynth lacks it.)
AudioDriver FindAudioDriver(std::string_view name);

// The drivers a device tries, in order: TESSARY_AUDIO_DRIVER alone, or the
// default ones.
std::vector<std::string> AudioDriverCandidates();

// Whether the first look at `candidates` asks if a PulseAudio server
// answers: worth asking early, beside other work.
bool AnyAsksPulse(const std::vector<std::string>& candidates);

// The file the file driver writes.
std::string AudioFileName();

}  // namespace platform
