// SPDX-License-Identifier: GPL-3.0-or-later
// A disk image that QEMU's block layer reads and writes for us, as a block
// device: qemu-nbd serves the image's disk to this process alone and the
// device speaks NBD to it through libnbd.
//
// - qemu-nbd is given the format told from the image's header (as the
//   image option driver=, which is -f's counterpart under --image-opts:
//   QEMU never guesses it), never --cache=unsafe, --fork or --persistent;
//   qcow2 is opened with lazy refcounts off (a crash leaves no dirty image),
//   a dynamic VHD with the footer's current size as its size (QEMU would
//   otherwise trust the CHS geometry some creators write, 86Box's among
//   them, and lose the end of the disk).
// - A read-only device takes none of QEMU's image locks (as reading a raw
//   image takes none), so that it blocks neither a replacement of ours nor an
//   emulator started meanwhile. A writable one takes them as QEMU does: an
//   image an emulator holds is refused (ImageError kInUse), and an emulator
//   started while we write refuses the image.
// - Flush() is an NBD flush: QEMU writes its metadata in its own order and
//   then fdatasyncs the image, so the volume's write order holds through it.
// - Every exchange waits at most `exchange_timeout`; one that takes longer
//   fails (kIo) and so does every later one. The helper's start, until it
//   serves the disk, waits at most 5 s (or `exchange_timeout`, when shorter):
//   an image that keeps qemu-nbd from answering (a backing file that is the
//   image again, a backing server that never answers) fails in that time,
//   and the helper is ended.
// - Destroying the device disconnects and ends the helper (reaped) before
//   the destructor returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "disk_image/file_device.h"
#include "disk_image/image_family.h"
#include "disk_image/image_format.h"
#include "disk_image/qemu_nbd_process.h"

namespace disk_image {

inline constexpr std::chrono::milliseconds kNbdExchangeTimeout = std::chrono::seconds(30);

// The device for `image`, whose format `format` tells (one QEMU serves),
// served by the qemu-nbd `qemu_nbd` names.
// Throws ImageError: kUnsupportedFormat when qemu-nbd or libnbd is missing
// (the message names the package and the way to a raw image), kInUse when
// QEMU's locks are held elsewhere, kAccessDenied when QEMU may not open the
// file as asked, kIo for any other failure of the helper (its own words
// in the message).
std::unique_ptr<BlockDevice> OpenNbdDevice(
    const std::filesystem::path& image, const ImageFormat& format, ImageAccess access,
    const QemuNbdProgram& qemu_nbd,
    std::chrono::milliseconds exchange_timeout = kNbdExchangeTimeout);
// The same for a family already read (image_family.h): qemu-nbd is given its
// layers spelled out, and follows no name of the image's own.
std::unique_ptr<BlockDevice> OpenNbdDevice(
    const ImageFamily& family, ImageAccess access, const QemuNbdProgram& qemu_nbd,
    std::chrono::milliseconds exchange_timeout = kNbdExchangeTimeout);

}  // namespace disk_image
