// SPDX-License-Identifier: GPL-3.0-or-later
// Keeps Tessary and a running emulator from writing one disk image at once.
//
// QEMU guards its images with open file description locks on single bytes:
// for each permission it holds (0 consistent read, 1 write, 2 write
// unchanged, 3 resize, 4 graph change) a shared lock on byte 100 + n, and for
// each permission it will not share with others a shared lock on byte 200 + n;
// a QEMU that starts tests the bytes that stand against what it wants and
// refuses the image when another holder has one. Other emulators (86Box,
// PCem, Bochs, DOSBox-X) lock nothing: the only sign of them is that they
// have the image open.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::drives {

// Whether QEMU's lock bytes are looked at: always, except on an image our
// own qemu-nbd holds for writing, whose locks are its own (it refused to
// start when another holder had them, and keeps every QEMU out since).
enum class QemuLockLook { kLook, kHeldByOurHelper };

// Why the image open as `fd` must not be written now, as a sentence naming
// the process that holds it (pid and name) where it can be found; nothing
// when no other holder shows. A holder is any QEMU lock byte held through
// another open file description, or another process of this user with the
// image open. The qemu-nbd processes this process started are never holders:
// they serve the image to us. Nor are other Tessarys and their qemu-nbd
// helpers, which take turns with us (TakeImageTurn in intent_log.h).
//
// The kernel is asked first, with a write lease on `fd`, granted only while
// no other open file description of the file exists: then nobody holds it
// and nothing else is looked at. This process's own other openings of the
// file count too, so a caller that wants that answer has the file open
// through `fd` alone (ImageDrive reads through the claim's description for
// the moment of the look). Otherwise every process's open files are looked
// through in /proc, which costs with every file open on the desktop, and
// decides alone: an opening only the kernel knows of (this process's own, a
// mapping, another user's process) is no holder, as it never was.
// The answer holds for the moment of the look: a program that locks the
// file as QEMU does is kept out afterwards by the locks taken before it
// (TakeEmulatorLocks, LockForSoleUse); one that locks nothing and opens the
// image after the look is not seen.
std::optional<std::string> ImageBusyReason(int fd, const std::filesystem::path& image_path,
                                           QemuLockLook locks = QemuLockLook::kLook);

// A file open as `fd`, known in messages as `name`.
struct OpenFile {
    int fd = -1;
    std::string name;
};

// The same for several files held together (an image's extents), with one
// look through /proc for all of those the kernel cannot answer for: the
// reason of the first file, in the order given, that is held.
std::optional<std::string> FilesBusyReason(const std::vector<OpenFile>& files,
                                           QemuLockLook locks = QemuLockLook::kLook);

// Takes QEMU's locks for a holder that reads and writes and shares neither,
// so that a QEMU started while we write refuses the image. They belong to
// `fd`'s open file description and go when it closes. False when another
// holder has one of the bytes.
bool TakeEmulatorLocks(int fd);

}  // namespace platform::drives
