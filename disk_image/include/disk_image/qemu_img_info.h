// SPDX-License-Identifier: GPL-3.0-or-later
// QEMU's own reading of the names inside one layer of an image, from
// `qemu-img info`: what it would follow and what it would write. It is asked
// in a child of its own, under the helpers' resource limits, for at most a
// few seconds, and never follows a name: the layer is opened with its format
// and the file driver given, without its backing file and without taking
// or waiting for any lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace disk_image {

inline constexpr std::chrono::milliseconds kQemuImgWait = std::chrono::seconds(5);

// `text` as a value in QEMU's option syntax, where a comma is written twice.
std::string QemuOptionValue(const std::string& text);

struct QemuLayerNames {
    std::optional<std::string> backing_file;    // the name as stored in the layer
    std::optional<std::string> backing_format;  // the backing file's format, when stored
    std::vector<std::string> extent_files;      // a VMDK's extents, as QEMU opened them
    std::optional<std::string> data_file;       // a qcow2's external data file
};

// What `qemu_img` reads in `layer`, a file of the QEMU format `driver`.
// Throws ImageError kUnsupportedFormat, naming `layer`, when qemu-img does not
// answer within `wait`, fails, or says something that is not its report.
QemuLayerNames QemuReadsLayer(const std::filesystem::path& qemu_img,
                              const std::filesystem::path& layer, const char* driver,
                              std::chrono::milliseconds wait = kQemuImgWait);

}  // namespace disk_image
