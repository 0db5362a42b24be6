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

#include "fat/fat_volume.h"

namespace platform::drives {

// The folder the records live in; nothing when neither XDG_STATE_HOME
// (absolute) nor HOME is set.
std::optional<std::filesystem::path> IntentLogFolder();

// The log of the volume `volume_offset_bytes` into the image file `image`
// (as fstat gives it). Keep writes the record and flushes it (and its folder
// when the file is new) before it returns; Drop empties the file. When the
// record cannot be kept (no state folder, a read-only one) that is said once
// on standard error and the replacement goes on without one: its writes
// keep the file whole old or whole new, only a cut-off write then leaves
// lost clusters behind.
std::unique_ptr<fat::IntentLog> OpenIntentLog(const struct stat& image,
                                              std::uint64_t volume_offset_bytes);

}  // namespace platform::drives
