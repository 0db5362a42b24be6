// SPDX-License-Identifier: GPL-3.0-or-later
// A SoundFont as FluidSynth would see it if it held only the presets a tune
// can select: FluidSynth keeps every zone of every preset it loads, with a
// full set of generators each, also when it loads samples on demand; for
// FluidR3 that is some 12 MiB of tables for a tune that plays three
// instruments. The view is the original file with its preset data (the
// pdta list) rebuilt from the presets kept and the instruments they use;
// the sample headers and the sample data are the original's, read through
// from the file, so every kept preset sounds as it does in the whole file.
//
// The SoundFont is outside input: every count and offset is checked, and
// anything this code does not fully understand gives no view, so that the
// caller loads the whole file as before.
#pragma once

#include <fluidsynth.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fluidsynth_library.h"
#include "tune_instruments.h"

namespace platform {

// The body of a pdta list (its nine sub-chunks, after the form type "pdta")
// with only the presets whose program number is in `programs` (in any
// bank), the instruments those use and every sample header; nothing when
// the data is malformed or holds no preset to drop.
std::optional<std::vector<std::uint8_t>> FilterPresetData(std::span<const std::uint8_t> pdta_body,
                                                          const ProgramSet& programs);

class FilteredSoundFont {
public:
    // The view of the SoundFont at `path` with the presets of `programs`;
    // nothing when the file cannot be read, is not laid out as a SoundFont
    // FluidSynth reads (its lists INFO, sdta, pdta, the last ending at the
    // file's end), or its preset data is refused by FilterPresetData.
    static std::shared_ptr<const FilteredSoundFont> Open(const std::filesystem::path& path,
                                                         const ProgramSet& programs);
    ~FilteredSoundFont();
    FilteredSoundFont(const FilteredSoundFont&) = delete;
    FilteredSoundFont& operator=(const FilteredSoundFont&) = delete;

    // The name to load the view by, through a synthesizer given
    // AddViewLoader: a path that names the original file too, so that
    // FluidSynth finds its modification time. Valid while the view lives,
    // which must be as long as any synthesizer that loaded it.
    const std::string& name() const { return name_; }
    std::uint64_t size_bytes() const { return pdta_offset_ + pdta_list_.size(); }
    // Reads exactly `size` bytes at `offset`; false past the end or at an
    // error.
    bool ReadAt(std::uint64_t offset, void* buffer, std::uint64_t size) const;

private:
    FilteredSoundFont() = default;

    int fd_ = -1;
    std::string name_;
    std::uint64_t pdta_offset_ = 0;        // where the original pdta list starts
    std::vector<std::uint8_t> pdta_list_;  // the rebuilt list, header included
};

// Makes `synth` read SoundFonts through a loader that opens a view by its
// name and any other file as it is. False when FluidSynth could not make
// the loader: the synthesizer then reads files itself, views included, as
// whole SoundFonts.
bool AddViewLoader(const FluidSynthLibrary& fluid, fluid_settings_t* settings,
                   fluid_synth_t* synth);

}  // namespace platform
