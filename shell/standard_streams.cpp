// SPDX-License-Identifier: GPL-3.0-or-later
#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace shell {

// Plain system calls that report no failure: one loops until the text is out or a write fails, the
// other fills closed descriptors 0 to 2.
void WriteText(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void KeepStandardStreamsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open returns the lowest free number, so going up from 0 it lands on fd itself.
            const int opened = open("/dev/null", O_RDWR);
            if (opened > 2) {
                close(opened);  // lower numbers are taken: this one was filled meanwhile
            }
        }
    }
}

}  // namespace shell
