// SPDX-License-Identifier: GPL-3.0-or-later
// Where this machine's places for the program come from: drive letters, the
// start folder, the qemu-nbd helper and the sound. Each is a TESSARY_*
// environment variable or, for launches no shell prepares (a menu entry, an
// autostart entry), a key of the settings file
// $XDG_CONFIG_HOME/tessary/tessary.conf (~/.config/tessary/tessary.conf):
//
//   # a comment; blank lines and [section] lines are ignored
//   drive_c = /home/me/vms/win95.img
//   start_in = C:\TESSARY
//
// The key is the variable's name without "TESSARY_", in any case. A value is
// taken as written, without quotes or escapes; "~/" at its start is the home
// folder. A variable that is set and not empty wins over the file; an empty
// value in either counts as not set. The file is only ever read, once per
// process, at most kConfigFileMaxBytes of it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The variables besides the drive letters' TESSARY_DRIVE_A to TESSARY_DRIVE_Z
// (DriveVariable in platform/dos_path.h).
inline constexpr const char* kStartFolderVariable = "TESSARY_START_IN";
inline constexpr const char* kQemuNbdVariable = "TESSARY_QEMU_NBD";
inline constexpr const char* kSoundFontVariable = "TESSARY_SOUNDFONT";
inline constexpr const char* kAudioDriverVariable = "TESSARY_AUDIO_DRIVER";
inline constexpr const char* kAudioFileVariable = "TESSARY_AUDIO_FILE";

enum class ConfigSource { kVariable, kFile, kDefault };

struct ConfigValue {
    std::optional<std::string> value;  // nothing: neither the variable nor the file sets it
    ConfigSource source = ConfigSource::kDefault;
};

// The value of a TESSARY_* variable, from the environment or the file.
ConfigValue LookUpConfig(std::string_view variable);

// The file's key for a variable: "drive_c" for TESSARY_DRIVE_C.
std::string ConfigKey(std::string_view variable);

// Where a value came from, for the reader: "TESSARY_DRIVE_C", "drive_c in
// /home/me/.config/tessary/tessary.conf", "the default; neither TESSARY_DRIVE_C
// nor drive_c in ... sets it".
std::string DescribeConfigSource(std::string_view variable, ConfigSource source);

inline constexpr std::size_t kConfigFileMaxBytes = 64 * 1024;

struct ConfigFileReport {
    enum class State { kMissing, kRead, kUnreadable };
    std::filesystem::path path;
    State state = State::kMissing;
    std::string why_unreadable;             // with kUnreadable
    std::vector<std::string> bad_lines;     // "line 3: 'drive_c /x' has no '='"
    std::vector<std::string> unknown_keys;  // "line 5: drive_cc"
};

// The settings file as this process read it.
const ConfigFileReport& ConfigFile();

// The problems a run names on standard error, one a line, each starting
// with "tessary: ": an unreadable file, bad lines. Empty when there are none.
std::string ConfigFileWarnings();

}  // namespace platform
