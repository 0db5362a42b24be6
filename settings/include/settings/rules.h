// SPDX-License-Identifier: GPL-3.0-or-later
// The rules of a run, in one place: where its settings are, their keys and
// what an empty value means, which files it picks among, where the boot
// picture goes, and on which tick it ends. The start-up handler, the tick
// handler and `tessary --check` all read them from here, so the check cannot
// tell of a rule the run does not follow.
#pragma once

#include <cstdint>

namespace settings {

// The entry of the user's WIN.INI that names the program folder, and the
// folder taken when the entry is missing.
inline constexpr const char* kProgramFolderSection = "Tessary";
inline constexpr const char* kProgramFolderKey = "MainPath";
inline constexpr const char* kDefaultProgramFolder = "C:\\program files\\tessary";

// The settings file in the program folder, and the section of its numbers.
inline constexpr const char* kSettingsFileName = "TESSARY.INI";
inline constexpr const char* kSettingsSection = "General";

// A number of the settings file, and what an empty or missing value stands
// for.
struct NumberSetting {
    const char* key;
    std::int32_t value_when_empty;
};

// How many pictures and how many tunes to pick among (a step with 0 does not
// run), and the run's length in ticks of one second (see EndingTick). The
// start-up handler reads them in this order.
inline constexpr NumberSetting kNumPics{"NumPics", 0};
inline constexpr NumberSetting kNumMidis{"NumMidis", 0};
inline constexpr NumberSetting kNumSeconds{"NumSeconds", 3};

// Whether the picture or the tune step runs with `count` read from its
// setting: for any count but 0.
inline constexpr bool StepRuns(std::int32_t count) {
    return count != 0;
}

// What the picture and the tune are picked from, in the start folder.
inline constexpr const char* kPicturePattern = "*.BMP";
inline constexpr const char* kTunePattern = "*.MID";

// The file Windows 95 shows while it boots, which the picture step replaces.
inline constexpr const char* kBootPicturePath = "C:\\LOGO.SYS";

// The tick on which a run ends whatever NumSeconds says.
inline constexpr std::int32_t kTickCap = 301;

// The tick on which a run whose NumSeconds reads `seconds_limit` ends: the
// limit itself from 1 to kTickCap, else (0, negative, above the cap)
// kTickCap.
std::int32_t EndingTick(std::int32_t seconds_limit);

}  // namespace settings
