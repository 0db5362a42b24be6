// SPDX-License-Identifier: GPL-3.0-or-later
// The drives' side of ReleaseDrives (platform/dos_path.h): the image drives
// in use are dropped, and from then on an image is a drive of the files kept
// in memory for after the release.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "drive.h"

namespace platform::drives {

// Whether ReleaseDrives has run in this process.
bool DrivesReleased();

// What the disk image at `image_path` is once the drives are released: the
// files kept for it, to be read, and nothing else.
std::shared_ptr<Drive> MakeReleasedImageDrive(const std::filesystem::path& image_path);

// The image file of a drive MakeImageDrive made and still holds; nothing for
// any other drive.
std::optional<std::filesystem::path> ImageOfDrive(const Drive& drive);

// Lets go of every image drive MakeImageDrive holds, each one released
// (closed, unlocked, its helper process ended) before this returns, unless
// a caller still holds it.
void DropImageDrives();

// Back to the state before ReleaseDrives, kept files forgotten (for tests).
void UndoReleaseDrives();

}  // namespace platform::drives
