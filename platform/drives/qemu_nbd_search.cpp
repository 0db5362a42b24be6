// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/qemu_nbd_search.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "platform/config.h"
#include "platform/process.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> QemuNbdFile(std::string* why_not) {
    if (const ConfigValue named = LookUpConfig(kQemuNbdVariable);
        named.value && !named.value->empty()) {
        // The file named, never a search: a bare name is one in the working
        // directory.
        const std::string& value = *named.value;
        const std::string path = value.find('/') == std::string::npos ? "./" + value : value;
        if (FindProgram(path).error == 0) {
            return fs::absolute(value);
        }
        *why_not = DescribeConfigSource(kQemuNbdVariable, named.source) + " names " + value +
                   ", which is not an executable file";
        return std::nullopt;
    }
    const ProgramSearch found = FindProgram("qemu-nbd");
    if (found.error == 0) {
        return fs::absolute(found.path);
    }
    *why_not = "there is no qemu-nbd on PATH";
    return std::nullopt;
}

std::optional<fs::path> QemuImgFile(const fs::path& qemu_nbd) {
    // A link to qemu-nbd (a wrapper's name for it) leads to its folder too.
    std::error_code error;
    for (const fs::path& program : {qemu_nbd, fs::canonical(qemu_nbd, error)}) {
        const fs::path beside = program.parent_path() / "qemu-img";
        if (!program.empty() && FindProgram(beside.string()).error == 0) {
            return beside;
        }
    }
    const ProgramSearch found = FindProgram("qemu-img");
    if (found.error == 0) {
        return fs::absolute(found.path);
    }
    return std::nullopt;
}

}  // namespace

disk_image::QemuNbdProgram FindQemuNbd() {
    disk_image::QemuNbdProgram program;
    program.why_not.clear();
    program.path = QemuNbdFile(&program.why_not);
    if (program.path) {
        program.qemu_img = QemuImgFile(*program.path);
    }
    return program;
}

}  // namespace platform
