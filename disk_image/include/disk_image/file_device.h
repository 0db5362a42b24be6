// SPDX-License-Identifier: GPL-3.0-or-later
// The image file as a block device, and the names of the block-device
// interface (the FAT engine's) that the disk-image stack implements.
#pragma once

#include <filesystem>
#include <memory>

#include "fat/block_device.h"

namespace disk_image {

using fat::BlockDevice;
using fat::ImageError;
using fat::MemoryBlockDevice;
using fat::OverlayBlockDevice;
using fat::WindowBlockDevice;

enum class ImageAccess { kReadOnly, kReadWrite };

// The image file itself as a block device. Opening never blocks (a FIFO is
// refused, not waited on) and follows symbolic links; anything but a regular
// file is kNotAFile; a file the user may not open as asked is kAccessDenied.
// Reads and writes are pread and pwrite; Flush is fdatasync.
std::unique_ptr<BlockDevice> OpenImageFile(const std::filesystem::path& path, ImageAccess access);

// The descriptor through which `device`, when OpenImageFile made it, reads
// the file; -1 for any other device. The device keeps owning it; the
// caller may make it refer to another open file description of the same
// file (dup3), reads then going through that one.
int ImageFileDescriptor(BlockDevice& device);

}  // namespace disk_image
