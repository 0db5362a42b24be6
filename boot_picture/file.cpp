// SPDX-License-Identifier: GPL-3.0-or-later
#include "boot_picture/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace boot_picture {
namespace {

BootPictureProblem CannotBeRead(int error) {
    return BootPictureProblem("cannot be read", std::string(": ") + std::strerror(error));
}

// A file descriptor closed on every path.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

FileStart ReadBootPictureFile(const std::filesystem::path& path, std::size_t max_bytes) {
    FileStart start;
    // Non-blocking, so that a FIFO given by mistake cannot hang the reader.
    const OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd() < 0) {
        start.problem = CannotBeRead(errno);
        return start;
    }
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) {
        start.problem = CannotBeRead(errno);
        return start;
    }
    if (S_ISDIR(status.st_mode)) {
        start.problem = BootPictureProblem("a folder", ", not a file");
        return start;
    }
    if (!S_ISREG(status.st_mode)) {
        start.problem = BootPictureProblem("not a regular file");
        return start;
    }
    start.file_size_bytes = static_cast<std::uint64_t>(status.st_size);
    // Never more than the file holds, whatever was asked for.
    start.bytes.resize(start.file_size_bytes < max_bytes ? start.file_size_bytes : max_bytes);
    std::size_t read_bytes = 0;
    while (read_bytes < start.bytes.size()) {
        const ssize_t got =
            ::pread(file.fd(), start.bytes.data() + read_bytes, start.bytes.size() - read_bytes,
                    static_cast<off_t>(read_bytes));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            start.problem = CannotBeRead(errno);
            start.bytes.clear();
            return start;
        }
        if (got == 0) {
            break;  // shrunk since it was measured: judged on what is there
        }
        read_bytes += static_cast<std::size_t>(got);
    }
    start.bytes.resize(read_bytes);
    return start;
}

}  // namespace boot_picture
