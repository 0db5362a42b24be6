// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/disk_image_report.h"

#include <sys/stat.h>

#include "disk_image.h"
#include "image_format.h"
#include "nbd_library.h"
#include "platform/dos_path.h"
#include "qemu_nbd_process.h"

namespace platform {

std::optional<DiskImageReport> ReportDiskImage(char drive_letter) {
    const auto mapped = DriveFolder(drive_letter);
    struct stat status {};
    if (!mapped || stat(mapped->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    DiskImageReport report;
    report.image = *mapped;
    fat::ImageFormat format;
    try {
        const auto file = fat::OpenImageFile(*mapped, fat::ImageAccess::kReadOnly);
        format = fat::DetectImageFormat(*file, mapped->string());
    } catch (const fat::ImageError& error) {
        report.refusal = error.what();
        return report;
    }
    report.contents = format.description;
    report.through_qemu = format.ServedByQemu();
    if (report.through_qemu) {
        report.qemu_nbd = fat::FindQemuNbd(&report.qemu_nbd_missing);
        report.libnbd_loads = fat::Nbd() != nullptr;
    }
    // Opened as a run opens it to read it, for its layout and volume.
    try {
        const auto image = fat::DiskImage::Open(*mapped, fat::ImageAccess::kReadOnly);
        const std::string& location = image->location().description;
        report.contents = (format.container == fat::ContainerFormat::kRaw
                               ? format.description + " holding " + location
                               : location) +
                          "; " + image->volume().description();
    } catch (const fat::ImageError& error) {
        report.refusal = error.what();
    }
    return report;
}

}  // namespace platform
