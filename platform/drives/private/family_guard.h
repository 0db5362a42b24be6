// SPDX-License-Identifier: GPL-3.0-or-later
// The holder check of image_guard.h over every file written with an image:
// a VMDK's extents besides its descriptor. A program that holds any one of
// them holds the image.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "disk_image/image_format.h"
#include "image_guard.h"

namespace platform::drives {

// Why the image at `image_path`, of the format `format`, must not be written
// now because of one of its extents (the image file itself is
// ImageBusyReason's), naming the extent and its holder; nothing when none is
// held. An extent that cannot be opened for reading is a reason too.
std::optional<std::string> ExtentBusyReason(const std::filesystem::path& image_path,
                                            const disk_image::ImageFormat& format,
                                            QemuLockLook locks = QemuLockLook::kLook);

}  // namespace platform::drives
