// SPDX-License-Identifier: GPL-3.0-or-later
// Points inside the picture step where tests step in, for faults that cannot
// be timed for real (a source that shrinks while it is being copied, a
// process killed before the new picture is put in place).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace actions::internal {

struct BootScreenHooks {
    // After the source's size is taken, before the copy starts.
    std::function<void()> before_copy;
    // After the copy, before the new picture is put in place.
    std::function<void()> before_commit;
};

std::string ReplaceBootScreen(std::int32_t count, const BootScreenHooks& hooks);

}  // namespace actions::internal
