// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/rules.h"

namespace settings {

std::int32_t EndingTick(std::int32_t seconds_limit) {
    // The tick handler counts up from 1 and ends on the first tick that
    // equals the limit or the cap: a limit it never meets leaves the cap.
    return seconds_limit >= 1 && seconds_limit <= kTickCap ? seconds_limit : kTickCap;
}

}  // namespace settings
