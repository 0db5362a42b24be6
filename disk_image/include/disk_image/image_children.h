// SPDX-License-Identifier: GPL-3.0-or-later
// The images written over an image: snapshots and overlays that read it as
// their parent. Writing a parent changes what each of them shows (VMware
// then refuses to start: "the parent virtual disk has been modified").
//
// Looked for beside the image: qcow2 files whose backing file, VMDK
// descriptors (plain or embedded in a sparse file) whose parentFileNameHint,
// and differencing VHDs and VHDXs whose parent locator (or a VHD's parent
// UUID) leads to it; in a
// VirtualBox machine folder, also its Snapshots/ folder (differencing VDIs
// whose parent UUID is the image's) and the media tree of its .vbox files.
// A child kept in another folder cannot be found: nothing in a parent names
// its children.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace disk_image {

// Why `image` must not be written because of the children found, as one
// line naming each and what makes it a child; nothing when none is found.
// Reads at most a few kilobytes of each file of the folders looked in (a
// .vbox file up to 1 MiB), and at most a few thousand entries of each.
std::optional<std::string> ImageChildrenReason(const std::filesystem::path& image);

}  // namespace disk_image
