// SPDX-License-Identifier: GPL-3.0-or-later
// Each container format's signature, as its published specification gives
// it, told alike by the format detection of an image file and by the
// partition walk of the disk inside one: a container either way, never a
// raw disk to one and a container to the other.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "disk_image/disk_image.h"
#include "disk_image/image_format.h"

namespace {

using fat::ImageError;
using fat::MemoryBlockDevice;

constexpr std::size_t kImageBytes = 1 << 20;

std::vector<std::byte> ImageWith(std::size_t offset, const std::string& magic) {
    std::vector<std::byte> bytes(kImageBytes);
    for (std::size_t i = 0; i < magic.size(); ++i) {
        bytes[offset + i] = static_cast<std::byte>(magic[i]);
    }
    return bytes;
}

// "container" when the detection takes the file for a format QEMU serves or
// refuses it as one; "disk" when it takes it for a raw disk or volume.
std::string DetectionSays(const std::vector<std::byte>& bytes) {
    MemoryBlockDevice file(bytes, false);
    try {
        return disk_image::DetectImageFormat(file, "image").ServedByQemu() ? "container" : "disk";
    } catch (const ImageError& e) {
        return e.reason() == ImageError::Reason::kUnsupportedFormat ||
                       e.reason() == ImageError::Reason::kCorrupt
                   ? "container"
                   : std::string("error: ") + e.what();
    }
}

// "container" when the partition walk refuses the disk as a container
// format inside it; "disk" when it looks for a volume in it.
std::string PartitionWalkSays(const std::vector<std::byte>& bytes) {
    MemoryBlockDevice disk(bytes, false);
    try {
        disk_image::LocateVolume(disk, "image");
        return "disk";
    } catch (const ImageError& e) {
        return std::string(e.what()).find("cannot write in place") != std::string::npos
                   ? "container"
                   : "disk";
    }
}

TEST(ContainerType, DetectionAndPartitionWalkTellEachSignatureAlike) {
    const struct {
        const char* format;
        std::size_t offset;
        std::string magic;
        const char* expected;
    } cases[] = {
        {"qcow2", 0, "QFI\xfb", "container"},
        {"VDI", 0x40, "\x7f\x10\xda\xbe", "container"},
        {"VMDK sparse extent", 0, "KDMV", "container"},
        {"VMDK of VMware 3", 0, "COWD", "container"},
        {"VMDK descriptor", 0, "# Disk DescriptorFile", "container"},
        {"VHDX", 0, "vhdxfile", "container"},
        {"dynamic VHD", 0, "conectix", "container"},
        {"Bochs growing image", 0, "Bochs Virtual HD Image", "container"},
        {"no signature", 0, "", "disk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::vector<std::byte> bytes = ImageWith(c.offset, c.magic);
        EXPECT_EQ(DetectionSays(bytes), c.expected);
        EXPECT_EQ(PartitionWalkSays(bytes), c.expected);
    }
}

}  // namespace
