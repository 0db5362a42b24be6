// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/places.h"

#include "platform/dos_path.h"

namespace settings {

std::optional<DriveCFolder> DriveC() {
    // An unmapped drive ends here, so the variable and source below are asked for only when there
    // is a folder.
    auto folder = platform::DriveFolder('C');
    if (!folder) {
        return std::nullopt;
    }
    return DriveCFolder{std::move(*folder), platform::DriveVariable('C'),
                        platform::DriveSetByVariable('C'), platform::DriveSource('C')};
}

std::optional<std::string> NamedStartFolder() {
    return platform::LookUpConfig(kStartFolderVariable).value;
}

// Looks the variable up again for its source, so the message names the place that
// NamedStartFolder's value comes from.
std::string NamedStartFolderSource() {
    return platform::DescribeConfigSource(kStartFolderVariable,
                                          platform::LookUpConfig(kStartFolderVariable).source);
}

std::string SettingsFileWarnings() {
    return platform::ConfigFileWarnings();
}

}  // namespace settings
