// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a picture file for the verdict or the decoder, safely whatever the
// path names: a FIFO, a device or a folder given by mistake is reported, not
// waited on or read without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "boot_picture/verdict.h"

namespace boot_picture {

struct FileStart {
    // The first bytes of the file, no more than were asked for.
    std::string bytes;
    // The whole file's size, also when only its start was read.
    std::uint64_t file_size_bytes = 0;
    // Why the file could not be read ("cannot be read: ...", "a folder, not a
    // file", "not a regular file"); nothing when `bytes` holds its start.
    std::optional<BootPictureProblem> problem;
};

// Reads up to `max_bytes` from the start of the regular file at `path`.
// Never throws for a path that cannot be read.
FileStart ReadBootPictureFile(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace boot_picture
