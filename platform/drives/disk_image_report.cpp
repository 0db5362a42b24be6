// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/disk_image_report.h"

#include <sys/stat.h>

#include "disk_image/disk_image.h"
#include "disk_image/image_format.h"
#include "disk_image/nbd_library.h"
#include "platform/dos_path.h"
#include "platform/qemu_nbd_search.h"

namespace platform {

std::optional<DiskImageReport> ReportDiskImage(char drive_letter) {
    const auto mapped = DriveFolder(drive_letter);
    struct stat status {};
    if (!mapped || stat(mapped->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    DiskImageReport report;
    report.image = *mapped;
    disk_image::ImageFormat format;
    try {
        const auto file = disk_image::OpenImageFile(*mapped, disk_image::ImageAccess::kReadOnly);
        format = disk_image::DetectImageFormat(*file, mapped->string());
    } catch (const fat::ImageError& error) {
        report.refusal = error.what();
        return report;
    }
    report.contents = format.description;
    report.through_qemu = format.ServedByQemu();
    const disk_image::QemuNbdProgram qemu_nbd = FindQemuNbd();
    if (report.through_qemu) {
        report.qemu_nbd = qemu_nbd.path;
        report.qemu_nbd_missing = qemu_nbd.why_not;
        report.libnbd_loads = disk_image::Nbd() != nullptr;
    }
    // Opened as a run opens it to read it, for its layout and volume.
    try {
        const auto image =
            disk_image::DiskImage::Open(*mapped, disk_image::ImageAccess::kReadOnly, qemu_nbd);
        const std::string& location = image->location().description;
        report.contents = (format.container == disk_image::ContainerFormat::kRaw
                               ? format.description + " holding " + location
                               : location) +
                          "; " + image->volume().description();
    } catch (const fat::ImageError& error) {
        report.refusal = error.what();
    }
    return report;
}

}  // namespace platform
