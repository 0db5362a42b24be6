// SPDX-License-Identifier: GPL-3.0-or-later
#include "disk_image/image_backend.h"

#include <sys/stat.h>

#include "disk_image/nbd_device.h"

namespace disk_image {
namespace {

namespace fs = std::filesystem;

// QEMU would open each extent the descriptor names for writing: each must
// be a plain file of its own beside it (never a device, a FIFO or a link to
// something else than a file).
void CheckExtents(const fs::path& descriptor, const ImageFormat& format) {
    for (const std::string& extent : format.extent_files) {
        const fs::path path = descriptor.parent_path() / extent;
        struct stat status {};
        const bool found = stat(path.c_str(), &status) == 0;
        if (!found || !S_ISREG(status.st_mode)) {
            throw ImageError(ImageError::Reason::kUnsupportedFormat,
                             descriptor.string() + " is " + format.description + " whose extent " +
                                 path.string() + " is " +
                                 (found ? "not a regular file" : "missing"));
        }
    }
}

}  // namespace

ImageBackend OpenImageBackend(const fs::path& path, ImageAccess access,
                              const QemuNbdProgram& qemu_nbd) {
    std::unique_ptr<BlockDevice> file = OpenImageFile(path, access);
    ImageFormat format = DetectImageFormat(*file, path.string());
    if (!format.ServedByQemu()) {
        return {std::move(file), std::move(format)};
    }
    file.reset();
    CheckExtents(path, format);
    return {OpenNbdDevice(path, format, access, qemu_nbd), std::move(format)};
}

}  // namespace disk_image
