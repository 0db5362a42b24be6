// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstdint>
#include <string>

#include "actions/actions.h"
#include "boot_screen_hooks.h"
#include "platform/file_stream.h"
#include "settings/rules.h"

namespace actions {
namespace internal {

std::string ReplaceBootScreen(std::int32_t count, const BootScreenHooks& hooks) {
    const std::string name = PickFile(settings::kPicturePattern, count);
    // Declared in this order so that the destination is released first and
    // the source last, on every path.
    platform::TFileStream source(name, platform::FileMode::OpenReadExclusive);
    platform::TFileStream destination(settings::kBootPicturePath,
                                      platform::FileMode::CreateReplacing);
    const std::int64_t size_bytes = source.Size();
    if (hooks.before_copy) {
        hooks.before_copy();
    }
    destination.CopyFrom(source, size_bytes);
    if (hooks.before_commit) {
        hooks.before_commit();
    }
    destination.Commit();
    return "Changed the Windows 95 boot screen to : " + name;
}

}  // namespace internal

std::string ReplaceBootScreen(std::int32_t count) {
    return internal::ReplaceBootScreen(count, {});
}

}  // namespace actions
