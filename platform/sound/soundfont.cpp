// SPDX-License-Identifier: GPL-3.0-or-later
#include "soundfont.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/config.h"

namespace platform {
namespace {

constexpr const char* kDefaultSoundFont = "/usr/share/sounds/sf2/default-GM.sf2";

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// Reads exactly `size_bytes`; false at an earlier end or an error.
bool ReadFully(int fd, char* buffer, std::size_t size_bytes) {
    std::size_t filled = 0;
    while (filled < size_bytes) {
        const ssize_t got = ::read(fd, buffer + filled, size_bytes - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::filesystem::path SequencerSoundFontPath() {
    return LookUpConfig(kSoundFontVariable).value.value_or(kDefaultSoundFont);
}

bool LooksLikeSoundFont(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO or a device under the SoundFont's name
    // cannot hang the open; only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    const FdCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const auto file_size_bytes = static_cast<std::uintmax_t>(info.st_size);
    std::array<char, 12> header{};
    if (!ReadFully(fd, header.data(), header.size())) {
        return false;
    }
    const std::string_view bytes(header.data(), header.size());
    // The form's size must cover the file exactly, as FluidSynth refuses the
    // file otherwise: a file cut short is refused here, before the open
    // succeeds and the tune is taken for playing.
    std::uint32_t form_size_bytes = 0;
    for (int i = 3; i >= 0; --i) {
        form_size_bytes = (form_size_bytes << 8) | static_cast<unsigned char>(header[4 + i]);
    }
    return bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "sfbk" &&
           std::uintmax_t{form_size_bytes} + 8 == file_size_bytes;
}

}  // namespace platform
