// SPDX-License-Identifier: GPL-3.0-or-later
// The program's folder and its three settings.
//
// The folder comes from the entry [Tessary] MainPath of the user's WIN.INI;
// the settings from section [General] of TESSARY.INI in that folder. Both are
// read, never written.
#pragma once

#include <cstdint>
#include <string>

#include "settings/rules.h"

namespace settings {

// The folder entry with one backslash appended, whatever it ends in:
// "C:\program files\tessary\" when WIN.INI has no entry, "\" when the entry
// is present but empty. At most 79 characters of the entry are used.
std::string ReadMainPath();

// Whether WIN.INI has the folder entry at all (ReadMainPath's default is
// used otherwise).
bool MainPathIsSet();

// `main_dir` followed by the settings file's name, "TESSARY.INI".
std::string SettingsFileIn(const std::string& main_dir);

// The value of `key` in [`section`] of `file_name`: at most 79 characters,
// empty when the file, the section or the key is missing.
std::string ReadSetting(const std::string& section, const std::string& key,
                        const std::string& file_name);

// A number of the settings file: `setting.value_when_empty` for an empty
// value, else the value converted by platform::StrToInt (which throws
// EConvertError).
std::int32_t ReadNumber(const NumberSetting& setting, const std::string& settings_file);

}  // namespace settings
