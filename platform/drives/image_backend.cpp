// SPDX-License-Identifier: GPL-3.0-or-later
#include "image_backend.h"

#include "image_family.h"
#include "nbd_device.h"
#include "qemu_img_info.h"
#include "qemu_nbd_process.h"

namespace platform::fat {

namespace fs = std::filesystem;

// The image is first opened as a plain file and its format detected from that. A format QEMU does
// not serve keeps this very device; any other is reached through an NBD device instead. The caller
// gets the detected format along with the device either way.
ImageBackend OpenImageBackend(const fs::path& path, ImageAccess access) {
    std::unique_ptr<BlockDevice> file = OpenImageFile(path, access);
    ImageFormat format = DetectImageFormat(*file, path.string());
    if (!format.ServedByQemu()) {
        return {std::move(file), std::move(format)};
    }
    // The plain opening served only for detection and is let go before the NBD device is opened.
    file.reset();
    const ImageFamily family = ReadImageFamily(path, format);
    // Without qemu-nbd the device says what to install; QEMU's reading is
    // asked only where it would serve the image.
    if (const std::optional<fs::path> qemu_nbd = FindQemuNbd()) {
        const std::optional<fs::path> qemu_img = FindQemuImg(*qemu_nbd);
        if (!qemu_img) {
            throw ImageError(ImageError::Reason::kUnsupportedFormat,
                             path.string() + " is " + format.description +
                                 ", whose files QEMU's qemu-img must name before this program "
                                 "writes it, and there is no qemu-img beside " +
                                 qemu_nbd->string() +
                                 " or on PATH: install it (apt install "
                                 "qemu-utils)");
        }
        // No result is looked at here, so only an exception can keep a mismatch from reaching
        // OpenNbdDevice, which is handed the same family.
        CompareWithQemu(family, *qemu_img);
    }
    return {OpenNbdDevice(family, access), std::move(format)};
}

}  // namespace platform::fat
