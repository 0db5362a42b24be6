// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/places.h"

#include <cstdlib>

#include "platform/dos_path.h"

namespace settings {

std::optional<DriveCFolder> DriveC() {
    auto folder = platform::DriveFolder('C');
    if (!folder) {
        return std::nullopt;
    }
    return DriveCFolder{std::move(*folder), platform::DriveVariable('C'),
                        platform::DriveSetByVariable('C')};
}

std::optional<std::string> NamedStartFolder() {
    const char* start_in = std::getenv(kStartFolderVariable);
    if (start_in == nullptr || *start_in == '\0') {
        return std::nullopt;
    }
    return std::string(start_in);
}

}  // namespace settings
