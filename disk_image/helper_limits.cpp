// SPDX-License-Identifier: GPL-3.0-or-later
#include "disk_image/helper_limits.h"

namespace disk_image {
namespace {

// Only ever lowers a limit: a stricter one already in force stays. The soft limit is cut to the
// hard one at the end, since setrlimit refuses a soft limit above it.
void Lower(int resource, rlim_t soft, rlim_t hard) noexcept {
    rlimit current{};
    if (getrlimit(resource, &current) != 0) {
        return;
    }
    rlimit lowered = current;
    if (current.rlim_max == RLIM_INFINITY || hard < current.rlim_max) {
        lowered.rlim_max = hard;
    }
    if (current.rlim_cur == RLIM_INFINITY || soft < current.rlim_cur) {
        lowered.rlim_cur = soft;
    }
    if (lowered.rlim_cur > lowered.rlim_max) {
        lowered.rlim_cur = lowered.rlim_max;
    }
    setrlimit(resource, &lowered);
}

}  // namespace

void ApplyHelperLimits(const HelperLimits& limits) noexcept {
    Lower(RLIMIT_AS, limits.address_space_bytes, limits.address_space_bytes);
    // The soft limit sends SIGXCPU; the hard one, five seconds later, kills the process.
    Lower(RLIMIT_CPU, limits.cpu_seconds, limits.cpu_seconds + 5);
}

}  // namespace disk_image
