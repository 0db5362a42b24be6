// SPDX-License-Identifier: GPL-3.0-or-later
// An image served by qemu-nbd as the family of files it is: the image file,
// the extents a VMDK descriptor names (written with it), and the chain of
// images it is written over (only read). Every name inside an image is a
// stranger's data, so the family is read here before QEMU opens anything:
//   - a file that will be written (an extent) must be a regular file, not a
//     symbolic link, named without a folder and so lying beside the image;
//   - a file only read (a backing file, a VMDK delta's parent) must be a
//     plain local regular file: no `json:` or other protocol prefix, no
//     device, no loop, and the chain at most kMaxImageChainDepth images deep;
//   - QEMU's own reading of each layer (qemu_img_info.h) must name the very
//     same files; where the two readings differ the image is refused with a
//     line naming the file.
// qemu-nbd is then given every layer spelled out (QemuLayerOptions), so
// that QEMU follows no name of the image's own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "disk_image/file_device.h"
#include "disk_image/image_format.h"

namespace disk_image {

inline constexpr std::size_t kMaxImageChainDepth = 64;

struct ImageLayer {
    std::filesystem::path path;  // absolute
    ImageFormat format;
    std::vector<std::filesystem::path> extents;  // absolute, beside `path`
};

struct ImageFamily {
    // The image first, then each image it is written over, in order.
    std::vector<ImageLayer> layers;
};

// The family of `image`, whose format `format` tells, read with this
// program's own readers. Throws ImageError kUnsupportedFormat, naming the
// file, for any name that breaks the rules above (what the layers' own
// headers throw besides).
ImageFamily ReadImageFamily(const std::filesystem::path& image, const ImageFormat& format);

// Compares each layer of `family` with what `qemu_img` reads in it. Throws
// ImageError kUnsupportedFormat naming the first file the two readings
// disagree on, or when QEMU cannot be asked.
void CompareWithQemu(const ImageFamily& family, const std::filesystem::path& qemu_img);

// The --image-opts value that opens `family` with every layer spelled out:
// each layer's format and file, the file driver for every extent, and no
// backing file below the last layer. A read-only opening takes no lock on
// the image and its extents.
std::string QemuLayerOptions(const ImageFamily& family, ImageAccess access);

}  // namespace disk_image
