// SPDX-License-Identifier: GPL-3.0-or-later
// Where this program's qemu-nbd is, for the disk-image library, which is
// told and looks nowhere itself.
#pragma once

#include "disk_image/qemu_nbd_process.h"

namespace platform {

// The file TESSARY_QEMU_NBD (or qemu_nbd in the settings file) names when
// that is set, else the first
// executable `qemu-nbd` on PATH (found as the program's other programs are);
// when there is none, what was looked at. qemu-img beside it or the file it
// links to (one package brings both), else the first on PATH.
disk_image::QemuNbdProgram FindQemuNbd();

}  // namespace platform
