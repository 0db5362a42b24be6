// SPDX-License-Identifier: GPL-3.0-or-later
// Files of host folders behind the drive layer: reading under an advisory
// lock, and replacement through a temporary file renamed over the target
// (see platform/file_stream.h for the guarantees).
#pragma once

#include <filesystem>
#include <memory>

#include "drive.h"
#include "platform/file_stream.h"

namespace platform::drives {

std::unique_ptr<ReadableFile> OpenHostFile(const std::filesystem::path& path, ReadSharing sharing,
                                           OpenFailure* failure);

// Nothing when the target cannot be replaced.
std::unique_ptr<Replacement> CreateHostReplacement(const std::filesystem::path& path);

// Every check CreateHostReplacement makes, without making anything.
ReplaceCheck CheckHostReplacement(const std::filesystem::path& path);

}  // namespace platform::drives
