// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/settings.h"

#include <array>
#include <string_view>

#include "platform/profile.h"
#include "platform/str_to_int.h"

namespace settings {
namespace {

// Room for 79 characters and the terminator: longer values are cut to 79.
constexpr std::uint32_t kValueBufferSize = 80;

}  // namespace

std::string ReadMainPath() {
    std::array<char, kValueBufferSize> buffer{};
    const std::uint32_t length =
        platform::GetProfileStringA(kProgramFolderSection, kProgramFolderKey, kDefaultProgramFolder,
                                    buffer.data(), kValueBufferSize);
    // The backslash goes on unconditionally: "D:\Pics\" becomes "D:\Pics\\" and
    // an empty entry becomes "\", the root of the current drive.
    return std::string(buffer.data(), length) + '\\';
}

bool MainPathIsSet() {
    // A present entry reads the same whatever the default; a missing one
    // reads as the default, and two different defaults tell it.
    std::array<char, kValueBufferSize> first{};
    std::array<char, kValueBufferSize> second{};
    const std::uint32_t first_length = platform::GetProfileStringA(
        kProgramFolderSection, kProgramFolderKey, "0", first.data(), kValueBufferSize);
    const std::uint32_t second_length = platform::GetProfileStringA(
        kProgramFolderSection, kProgramFolderKey, "1", second.data(), kValueBufferSize);
    return std::string_view(first.data(), first_length) ==
           std::string_view(second.data(), second_length);
}

std::string SettingsFileIn(const std::string& main_dir) {
    return main_dir + kSettingsFileName;
}

std::string ReadSetting(const std::string& section, const std::string& key,
                        const std::string& file_name) {
    std::array<char, kValueBufferSize> buffer{};
    // The default is one blank, which the reader strips: a missing file, section
    // or key gives "".
    const std::uint32_t length = platform::GetPrivateProfileStringA(
        section.c_str(), key.c_str(), " ", buffer.data(), kValueBufferSize, file_name.c_str());
    return std::string(buffer.data(), length);
}

std::int32_t ReadNumber(const NumberSetting& setting, const std::string& settings_file) {
    const std::string value = ReadSetting(kSettingsSection, setting.key, settings_file);
    return value.empty() ? setting.value_when_empty : platform::StrToInt(value);
}

}  // namespace settings
