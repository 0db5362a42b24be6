// SPDX-License-Identifier: GPL-3.0-or-later
// A disk image file holding one FAT volume: finds the volume in the image's
// layout and refuses every layout it does not take, with a message saying
// what was found and what the user can do.
//
// The image's container format is told first (image_format.h): the formats
// QEMU serves are opened through qemu-nbd, and the layout below is then
// looked for in the disk qemu-nbd gives (a qcow2 holding an MBR disk, and so
// on). Within a disk, or within the file itself for the other formats,
// taken:
//   - a raw disk with an MBR partition table: the first primary partition of
//     a FAT type (01, 04, 06, 0B, 0C, 0E, in table order), else the first
//     logical drive of a FAT type in the extended partition (05 or 0F);
//   - a raw FAT volume without a partition table (boot sector at byte 0);
//   - a fixed VHD: either of the above followed by the 512-byte footer with
//     cookie "conectix" and disk type 2.
// Refused (ImageError kUnsupportedFormat, the file never written): a
// container format inside the disk (a qcow2 image's disk that is itself a
// qcow2 image), GPT, a partition table without a FAT partition, a boot
// sector that does not validate; kCorrupt for a truncated image or a
// partition table pointing outside the disk; kNotAFile for a directory, FIFO
// or device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "disk_image/file_device.h"
#include "disk_image/image_format.h"
#include "disk_image/qemu_nbd_process.h"
#include "fat/fat_volume.h"

namespace disk_image {

using fat::FatVolume;

enum class ImageLayout {
    kRawVolume,    // FAT boot sector at byte 0
    kPartitioned,  // MBR, the volume in a partition
    kFixedVhd,     // a fixed VHD around either of the above
};

// Where the volume lies in the image.
struct VolumeLocation {
    ImageLayout layout = ImageLayout::kRawVolume;
    bool partitioned = false;  // an MBR partition (also inside a fixed VHD)
    std::uint64_t offset_bytes = 0;
    std::uint64_t size_bytes = 0;
    // e.g. "fixed VHD, MBR partition 1 (type 0C)", for messages and logs.
    std::string description;
};

// Finds the FAT volume in a whole image, reading at most a few sectors per
// partition-table link (bounded). `image_name` names the image in messages.
// Throws ImageError as described at the top.
VolumeLocation LocateVolume(BlockDevice& image, const std::string& image_name);

// An opened image: the file, the window on its volume and the volume.
class DiskImage {
public:
    // Opens the file (through the qemu-nbd `qemu_nbd` names for the formats
    // QEMU serves; a raw file needs none), locates and validates the volume.
    // Throws ImageError.
    static std::unique_ptr<DiskImage> Open(const std::filesystem::path& path, ImageAccess access,
                                           const QemuNbdProgram& qemu_nbd = {});
    // The same over a device the caller made (memory, a recording wrapper),
    // taken as the disk itself, of the format `format` says; `image_name`
    // names it in messages.
    static std::unique_ptr<DiskImage> Open(std::unique_ptr<BlockDevice> device,
                                           const std::string& image_name, ImageFormat format = {});
    ~DiskImage();

    const ImageFormat& format() const { return format_; }
    const VolumeLocation& location() const { return location_; }
    FatVolume& volume() { return *volume_; }
    const FatVolume& volume() const { return *volume_; }
    // The device the image was opened on (the whole file).
    BlockDevice& device() { return *device_; }

private:
    DiskImage() = default;
    ImageFormat format_;
    std::unique_ptr<BlockDevice> device_;
    VolumeLocation location_;
    std::unique_ptr<WindowBlockDevice> window_;
    std::unique_ptr<FatVolume> volume_;
};

}  // namespace disk_image
