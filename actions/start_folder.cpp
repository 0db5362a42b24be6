// SPDX-License-Identifier: GPL-3.0-or-later
#include "actions/actions.h"
#include "platform/dos_path.h"
#include "settings/places.h"

namespace actions {

StartFolderEntry EnterStartFolder() {
    const auto named = settings::NamedStartFolder();
    if (!named) {
        platform::ForgetCurrentDirectory();
        return StartFolderEntry::kEntered;
    }
    if (platform::SetCurrentDirectoryA(named->c_str())) {
        return StartFolderEntry::kEntered;
    }
    return platform::DriveUsable(*named) ? StartFolderEntry::kMissing
                                         : StartFolderEntry::kDriveUnavailable;
}

}  // namespace actions
