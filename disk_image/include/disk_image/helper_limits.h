// SPDX-License-Identifier: GPL-3.0-or-later
// The resources a QEMU helper may take while it reads an image that may be a
// stranger's: a crafted image can make QEMU spin or grow, and these limits
// end such a helper long before it slows the machine. They sit far above
// what reading or writing a sound image takes.
#pragma once

#include <sys/resource.h>

namespace disk_image {

struct HelperLimits {
    rlim_t address_space_bytes;
    rlim_t cpu_seconds;  // the kernel sends SIGXCPU then, and SIGKILL 5 s later
};

// qemu-nbd serves an image for a whole run; its pool of I/O threads and
// their stacks take most of the address space allowed.
inline constexpr HelperLimits kQemuNbdLimits{rlim_t{2} << 30, 120};
// qemu-img only reads an image's header and names.
inline constexpr HelperLimits kQemuImgLimits{rlim_t{1} << 30, 10};

// Lowers this process's limits to `limits` (never raises one). Only
// async-signal-safe calls: it runs in a child between fork and exec.
void ApplyHelperLimits(const HelperLimits& limits) noexcept;

}  // namespace disk_image
