// SPDX-License-Identifier: GPL-3.0-or-later
// Bochs' own disk image formats, told from their first sector. Bochs also
// takes a flat image (a raw disk), which needs no telling; the others keep
// the disk in a layout of their own and are never written here:
//   - growing: the header "Bochs Virtual HD Image", type "Redolog", subtype
//     "Growing"; a whole disk whose extents are added as they are written.
//     QEMU reads it (and only it), so qemu-img converts it to a flat one.
//   - a redo log, the same header with the subtype "Undoable" (kept until it
//     is committed into its base) or "Volatile" (dropped when Bochs ends):
//     only the sectors Bochs changed over a flat base image, not a disk.
//   - sparse: a header of its own, the number 0x02468ACE (little-endian),
//     version 1 or 2, and the page size; pages added as they are written.
//     QEMU does not read it; Bochs' bximage converts it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace disk_image {

// Why the image whose first sector (512 bytes, fewer for a short file) is
// `first_sector` is not written, naming which of Bochs' images it is, with
// the way to a flat image; nothing when it is none of them. `image_name`
// names the file in the message.
std::optional<std::string> BochsImageRefusal(std::span<const std::uint8_t> first_sector,
                                             const std::string& image_name);

}  // namespace disk_image
