// SPDX-License-Identifier: GPL-3.0-or-later
#include "disk_image/image_backend.h"

#include "disk_image/image_family.h"
#include "disk_image/nbd_device.h"
#include "disk_image/qemu_img_info.h"

namespace disk_image {

namespace fs = std::filesystem;

// Opens the image as a plain file to detect its format, and returns that device if the file can be
// used directly. Otherwise the image is served over NBD, after QEMU's reading of its files has
// been compared with this program's own.
ImageBackend OpenImageBackend(const fs::path& path, ImageAccess access,
                              const QemuNbdProgram& qemu_nbd) {
    std::unique_ptr<BlockDevice> file = OpenImageFile(path, access);
    ImageFormat format = DetectImageFormat(*file, path.string());
    if (!format.ServedByQemu()) {
        return {std::move(file), std::move(format)};
    }
    // The plain file is closed before the image is opened again through the server, so the two
    // never hold it together.
    file.reset();
    const ImageFamily family = ReadImageFamily(path, format);
    // Without qemu-nbd the device says what to install; QEMU's reading is
    // asked only where it would serve the image.
    if (qemu_nbd.path) {
        if (!qemu_nbd.qemu_img) {
            throw ImageError(ImageError::Reason::kUnsupportedFormat,
                             path.string() + " is " + format.description +
                                 ", whose files QEMU's qemu-img must name before this program "
                                 "writes it, and there is no qemu-img beside " +
                                 qemu_nbd.path->string() +
                                 " or on PATH: install it (apt install "
                                 "qemu-utils)");
        }
        // No result is used, so a disagreement can stop the opening only by an exception. It has
        // to come before the server is given the image.
        CompareWithQemu(family, *qemu_nbd.qemu_img);
    }
    return {OpenNbdDevice(family, access, qemu_nbd), std::move(format)};
}

}  // namespace disk_image
