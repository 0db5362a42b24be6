// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/qemu_nbd_search.h"

#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace platform {

disk_image::QemuNbdProgram FindQemuNbd() {
    namespace fs = std::filesystem;
    if (const char* named = std::getenv("TESSARY_QEMU_NBD"); named != nullptr && *named != '\0') {
        // The file named, never a search: a bare name is one in the working
        // directory.
        const std::string path = std::string(named).find('/') == std::string::npos
                                     ? "./" + std::string(named)
                                     : std::string(named);
        if (FindProgram(path).error == 0) {
            return {fs::absolute(named), {}};
        }
        return {std::nullopt, std::string("TESSARY_QEMU_NBD names ") + named +
                                  ", which is not an executable file"};
    }
    const ProgramSearch found = FindProgram("qemu-nbd");
    if (found.error == 0) {
        return {fs::absolute(found.path), {}};
    }
    return {std::nullopt, "there is no qemu-nbd on PATH"};
}

}  // namespace platform
