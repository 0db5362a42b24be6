// SPDX-License-Identifier: GPL-3.0-or-later
// The intent log of the replacements in one disk image, kept as a small file
// of the user's state: $XDG_STATE_HOME/tessary (~/.local/state/tessary),
// one file per image, named after the image's identity (its file's device
// and inode number and the volume's place in it), so that a moved or
// renamed image keeps its record and another image never sees it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "disk_image/file_descriptor.h"
#include "fat/fat_volume.h"

namespace platform::drives {

// The folder the records live in; nothing when neither XDG_STATE_HOME
// (absolute) nor HOME is set.
std::optional<std::filesystem::path> IntentLogFolder();

// The log of the volume `volume_offset_bytes` into the image file `image`
// (as fstat gives it). Keep writes the record and flushes it (and its folder
// when the file is new) before it returns; Drop removes the file. The file
// is never opened through a symbolic link, and anything at its name that is
// not a regular file (a FIFO, say) is no record and never waited on. When the
// record cannot be kept (no state folder, a read-only one) that is said once
// on standard error and the replacement goes on without one: its writes
// keep the file whole old or whole new, only a cut-off write then leaves
// lost clusters behind.
// The file through which Tessarys take turns at writing the image file
// `image` (as fstat gives it), beside the records; nothing without a state
// folder. A Tessary keeps it open while it has the image open: a process
// with a turn file open is a Tessary, which is no holder that keeps another
// Tessary from writing the image.
std::optional<std::filesystem::path> ImageTurnPath(const struct stat& image);
// Opens that file (made when missing); empty when it cannot be.
disk_image::UniqueFd OpenImageTurnFile(const struct stat& image);

// Tessary's own turn at writing the image file `image` (as fstat gives it):
// an exclusive flock on a file of the same folder, named after the image
// file's identity, which a Tessary takes before it claims the image for a
// write and holds until it has closed the image again, so that Tessarys
// started together write one after the other rather than refuse each other.
// Waits while another Tessary holds it, at most 2 s for each one (the turn
// passing on starts the time anew) and 15 s in all. Gives the lock held (or
// none when there is no folder to keep it in: then there are no turns), or
// nothing when another Tessary kept the turn too long; `why_not` then says
// so.
std::optional<disk_image::UniqueFd> TakeImageTurn(const struct stat& image,
                                                  const std::filesystem::path& image_path,
                                                  std::string* why_not);

std::unique_ptr<fat::IntentLog> OpenIntentLog(const struct stat& image,
                                              std::uint64_t volume_offset_bytes);

// The note of a sound FAT (fat::FatVolume::TableNote) for the volume
// `volume_offset_bytes` into the image file, kept beside its intent record
// with the file's state as fstat gave it once our write was done and the
// image closed: its device, inode, size, and the times of the last change
// of its contents and of its inode, to the nanosecond. Another program's
// write changes both times, and nobody can set the inode's back, so a note
// is given back only while the file is as we left it; then the volume need
// not check its whole FAT again. Kept without a flush: a note lost costs
// one check of the whole FAT, and one that outlives a power cut still
// describes what the image holds, as the write was flushed before it.
// Nothing when there is no note, no state folder, or the file has changed.
std::optional<std::string> RecallTableNote(const struct stat& image,
                                           std::uint64_t volume_offset_bytes);
void KeepTableNote(const struct stat& image, std::uint64_t volume_offset_bytes,
                   const std::string& note);

}  // namespace platform::drives
