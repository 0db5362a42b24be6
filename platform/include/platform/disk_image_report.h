// SPDX-License-Identifier: GPL-3.0-or-later
// What a drive that is a disk image file holds, for tessary --check: the
// image's container format as its own header tells it, whether what a
// format QEMU serves needs is installed (qemu-nbd, libnbd), and whether the
// drive layer refuses the image and why. Found with the drive layer's own
// code; nothing is written and no lock is taken.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

struct DiskImageReport {
    std::filesystem::path image;
    // What the image holds, as the drive layer found it: "a qcow2 image
    // (version 3) holding MBR partition 1 (type 06); FAT16, 2 FATs, ...";
    // as far as it got when the image is refused.
    std::string contents;
    // Whether the format is one QEMU serves, through qemu-nbd and libnbd.
    bool through_qemu = false;
    // For such a format: the qemu-nbd that would be started, or nothing and
    // why not; and whether libnbd loads.
    std::optional<std::filesystem::path> qemu_nbd;
    std::string qemu_nbd_missing;
    bool libnbd_loads = false;
    // Why the image is refused, in the words the run says it on standard
    // error; nothing when it is taken.
    std::optional<std::string> refusal;
};

// The report on drive `drive_letter`'s disk image; nothing when the letter
// is not mapped to a regular file.
std::optional<DiskImageReport> ReportDiskImage(char drive_letter);

}  // namespace platform
