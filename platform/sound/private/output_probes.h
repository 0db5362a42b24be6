// SPDX-License-Identifier: GPL-3.0-or-later
// Looks taken before an audio driver is tried, each quick and with no
// lasting effect: trying some drivers would start a sound daemon, hang on a
// FIFO or fill a device, and those are passed over instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fluidsynth_library.h"

namespace platform {

// Whether a PulseAudio (or PipeWire) server answers, asked without letting
// the client library start a daemon of its own: a failed connection from the
// audio driver would.
bool PulseServerAnswers();

// Whether ALSA's default device is PulseAudio's plugin, which would start a
// daemon just as PulseAudio's driver would.
bool AlsaDefaultIsPulse();

// Why the file driver must not write `path`, or nothing when it may: a
// regular file it can write, or a new one in a folder it can write to.
// FluidSynth opens the file plainly, so a FIFO nobody reads would hang the
// open for good, and a device or a socket is no file to fill with a tune.
std::optional<std::string> AudioFileProblem(const std::filesystem::path& path);

// Whether this FluidSynth was built with the audio driver `name`.
bool FluidSynthHasDriver(const FluidSynthLibrary& fluid, fluid_settings_t* settings,
                         std::string_view name);

}  // namespace platform
