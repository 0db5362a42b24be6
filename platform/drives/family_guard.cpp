// SPDX-License-Identifier: GPL-3.0-or-later
#include "family_guard.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "disk_image/file_descriptor.h"

namespace platform::drives {

using disk_image::UniqueFd;

std::optional<std::string> ExtentBusyReason(const std::filesystem::path& image_path,
                                            const disk_image::ImageFormat& format,
                                            QemuLockLook locks) {
    std::vector<UniqueFd> opened;
    std::vector<OpenFile> extents;
    for (const std::string& extent : format.extent_files) {
        const std::filesystem::path path = image_path.parent_path() / extent;
        // Only looked at, never written through: a link or a FIFO in an
        // extent's place is refused before any write, and must not hang
        // this look either.
        UniqueFd fd(disk_image::OpenPastLease([&] {
            return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }));
        if (!fd) {
            const int error = errno;
            // An extent held before it is the reason, as it would have been
            // looked at first.
            if (auto reason = FilesBusyReason(extents, locks)) {
                return reason;
            }
            return image_path.string() + ": its extent " + path.string() + " cannot be opened (" +
                   std::strerror(error) + "); not writing it";
        }
        extents.push_back({fd.get(), image_path.string() + " (its extent " + extent + ")"});
        opened.push_back(std::move(fd));
    }
    return FilesBusyReason(extents, locks);
}

}  // namespace platform::drives
