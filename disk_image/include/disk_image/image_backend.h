// SPDX-License-Identifier: GPL-3.0-or-later
// What a disk image's disk is read and written through: the image file
// itself (a raw disk or volume, a fixed VHD) or qemu-nbd (every format whose
// disk QEMU's block layer keeps: see image_format.h). The choice is made
// from the file's own header, never from its name.
#pragma once

#include <filesystem>
#include <memory>

#include "disk_image/file_device.h"
#include "disk_image/image_format.h"
#include "disk_image/qemu_nbd_process.h"

namespace disk_image {

struct ImageBackend {
    std::unique_ptr<BlockDevice> device;  // the whole disk (a VHD's footer included)
    ImageFormat format;
};

// Opens `path` as asked, tells its format and gives the device (through
// `qemu_nbd` for the formats QEMU serves). Throws
// ImageError: what OpenImageFile, DetectImageFormat and OpenNbdDevice throw,
// and kUnsupportedFormat for an image whose family of files breaks the rules
// of image_family.h (or that QEMU reads otherwise). Nothing is written here, and a refused image
// is refused before any helper starts.
ImageBackend OpenImageBackend(const std::filesystem::path& path, ImageAccess access,
                              const QemuNbdProgram& qemu_nbd = {});

}  // namespace disk_image
