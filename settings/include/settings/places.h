// SPDX-License-Identifier: GPL-3.0-or-later
// Where a run's drive C and start folder are on this machine, as the
// environment or the settings file (platform/config.h) sets them up. The run, its --help and its
// --check all ask here, so they name the same places.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/config.h"

namespace settings {

struct DriveCFolder {
    std::filesystem::path host_path;  // a host folder, or a disk image file
    std::string variable;             // the environment variable that sets it
    bool set_by_variable = false;     // false: the default place
    platform::ConfigSource source = platform::ConfigSource::kDefault;  // variable or file
};

// Drive C, which holds WIN.INI and the boot picture; nothing when unmapped.
std::optional<DriveCFolder> DriveC();

// The variable that names the start folder, as the "Start in" field of a
// Windows shortcut does.
inline constexpr const char* kStartFolderVariable = platform::kStartFolderVariable;

// The start folder as a DOS path, when kStartFolderVariable or its key in the
// settings file names one (set and not empty); else the working directory is
// the start folder.
std::optional<std::string> NamedStartFolder();

// What names the start folder, for a message: "TESSARY_START_IN", or
// "start_in in /home/me/.config/tessary/tessary.conf".
std::string NamedStartFolderSource();

// What a run says on standard error about the settings file: a file it
// cannot read, lines it leaves out. Empty when all is well.
std::string SettingsFileWarnings();

}  // namespace settings
