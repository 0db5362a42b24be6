// SPDX-License-Identifier: GPL-3.0-or-later
// The container format of a disk image file, told from the file's own
// header (never from its name), and whether it can be written in place.
//
// Two kinds of container are written:
//   - those whose disk is the file's bytes as they stand: a raw disk or
//     volume, and a fixed VHD (the raw disk and a 512-byte footer). The file
//     itself is the block device.
//   - those QEMU's block layer writes with their metadata kept in its
//     crash-safe order: qcow2 (with or without a backing file; the top layer
//     is written), a dynamic VHD, VDI, VMDK in its writable layouts
//     (monolithicSparse, monolithicFlat, twoGbMaxExtentSparse,
//     twoGbMaxExtentFlat, vmfs) and VHDX. They are served by qemu-nbd.
//
// Refused from the header, before any helper starts, with the reason and the
// way out in the message (ImageError kUnsupportedFormat; kCorrupt when the
// header contradicts itself or the file is cut short), the file never
// written:
//   - a differencing VHD, a VDI with a parent or link UUID, a VHDX with a
//     parent: their contents depend on a parent disk that QEMU would ignore,
//     writing clusters the parent owns;
//   - a streamOptimized or seSparse VMDK, and one whose extents are not all
//     plain read-write files beside the descriptor: QEMU cannot write the
//     former in place, and the latter could send writes anywhere. Extent
//     lines are read as QEMU reads them (any white space, a signed count of
//     up to 19 digits), a line that starts as one and cannot be read is
//     refused, and a sparse header of no capacity is read, as QEMU reads it,
//     as the descriptor of the whole disk;
//   - an old qcow (version 1): QEMU keeps it for reading old images; it has
//     no reference counts and `qemu-img check` cannot verify it;
//   - a qcow2 that is encrypted, that QEMU has marked corrupt, or that keeps
//     its data in an external file;
//   - a Bochs growing or sparse image, or a Bochs redo log (bochs_image.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disk_image/file_device.h"

namespace disk_image {

enum class ContainerFormat {
    kRaw,         // a raw disk or FAT volume
    kFixedVhd,    // a raw disk followed by a VHD footer of disk type 2
    kDynamicVhd,  // VHD disk type 3
    kQcow2,
    kVdi,
    kVmdk,
    kVhdx,
};

struct ImageFormat {
    ContainerFormat container = ContainerFormat::kRaw;
    // What was found, for messages: "a qcow2 image (version 3) over the
    // backing file base.qcow2".
    std::string description;
    // A VMDK descriptor's extent files, in the order QEMU opens them, as
    // named there (plain names: they lie beside the descriptor).
    std::vector<std::string> extent_files;
    // The name of the image this one is written over, as stored in it (a
    // qcow2 backing file, a VMDK's parentFileNameHint); empty for none. A
    // stranger's data, never a path to follow unchecked (image_family.h).
    std::string backing_file;

    // Whether qemu-nbd serves the image, rather than the file itself.
    bool ServedByQemu() const {
        return container != ContainerFormat::kRaw && container != ContainerFormat::kFixedVhd;
    }
    // QEMU's name of the format (its block driver): "qcow2", "vpc", "vdi",
    // "vmdk", "vhdx"; "raw" for the formats served by the file itself.
    const char* QemuDriver() const;
};

// A container format as its first sector shows it: a signature at a fixed
// place, QEMU's block driver for it and, for the kinds never taken whatever
// their header says, why not.
enum class ContainerSignature {
    kVmdkDescriptor,  // a VMDK descriptor's text
    kQcow,            // qcow and qcow2
    kVdi,
    kVmdkSparse,  // a hosted sparse extent, maybe with its descriptor inside
    kVmdkCowd,    // VMware 3
    kVhdx,
    kVhd,  // a dynamic or differencing VHD's copy of its footer, or a footer
    kBochs,
};

struct ContainerType {
    ContainerSignature signature;
    std::string_view name;  // "a qcow2 image", for messages
    std::size_t magic_offset;
    std::string_view magic;
    ContainerFormat container;  // what it is when taken
    const char* qemu_driver;
    // Why it is never written and the way out, "{hint}" standing for the
    // qemu-img command that makes a raw copy; empty when the header decides.
    std::string_view refusal;
};

// Every container told from its first sector, each once: the format
// detection of an image file and the partition walk of the disk inside one
// both go by this table.
std::span<const ContainerType> ContainerTypes();

// The row whose signature `head` (the first bytes of a file or of a disk)
// holds, or nullptr: a raw disk or volume, or a fixed VHD (whose footer is
// at the end).
const ContainerType* ProbeContainer(std::span<const std::uint8_t> head);

// Whether `sector` (the last of a file or disk) is a VHD footer: the same
// cookie dynamic and differencing disks start with.
bool IsVhdFooter(std::span<const std::uint8_t> sector);

// Reads the header of the whole image file `file` (a few sectors; for VMDK
// the descriptor, at most 64 KiB; for VHDX the region and metadata tables)
// and tells its format, or throws ImageError as listed at the top.
// `image_name` names the file in messages.
ImageFormat DetectImageFormat(BlockDevice& file, const std::string& image_name);

}  // namespace disk_image
