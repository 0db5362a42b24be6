// SPDX-License-Identifier: GPL-3.0-or-later
// The SoundFont the sequencer plays with.
//
// TESSARY_SOUNDFONT or soundfont in the settings file (platform/config.h);
// default /usr/share/sounds/sf2/default-GM.sf2
#pragma once

#include <filesystem>

namespace platform {

// The SoundFont the variable or the settings file names, or the default one.
std::filesystem::path SequencerSoundFontPath();

// True when `path` is a regular file (anything else is refused without
// waiting on it) that starts with a RIFF header of form "sfbk" whose
// size covers the whole file: a cheap look before a load that takes far
// longer.
bool LooksLikeSoundFont(const std::filesystem::path& path);

}  // namespace platform
