// SPDX-License-Identifier: GPL-3.0-or-later
// File descriptors, for the image files and the drives' host files: one
// owner that closes, the retry a signal handler's interruption calls for,
// whole reads and writes, and the open of a file that must be a regular
// one, which never waits on a FIFO or a device.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace disk_image {

// Closes the descriptor it holds when it goes; -1 holds nothing.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);  // closed either way, also when close reports EINTR
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Calls `call` again for as long as it fails with EINTR, and gives its last
// result (errno then holds its error).
template <typename Call>
auto RetryOnInterrupt(Call call) {
    auto result = call();
    while (result == -1 && errno == EINTR) {
        result = call();
    }
    return result;
}

// Reads `count` bytes at `offset` (pread), going on after short reads.
// Gives how many were read: fewer than `count` at the end of the file;
// -1 on an error, errno saying which.
inline std::int64_t ReadFullyAt(int fd, void* buffer, std::size_t count, std::int64_t offset) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = RetryOnInterrupt([&] {
            return pread(fd, bytes + done, count - done, static_cast<off_t>(offset) + done);
        });
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

// Writes all `count` bytes at `offset` (pwrite), or at the file position
// when `offset` is negative. False on an error (errno says which; ENOSPC
// also for a write that makes no progress).
inline bool WriteFully(int fd, const void* buffer, std::size_t count, std::int64_t offset = -1) {
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t written = RetryOnInterrupt([&] {
            return offset < 0
                       ? write(fd, bytes + done, count - done)
                       : pwrite(fd, bytes + done, count - done, static_cast<off_t>(offset) + done);
        });
        if (written < 0) {
            return false;
        }
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// A non-blocking open of a file another holder has a lease on (a file
// server's, or another Tessary's for the moment of its look for the image's
// holders) fails with EWOULDBLOCK while the holder is told to let go: the
// open is made again, 1 ms apart, for at most 100 ms. `open_call` returns a
// descriptor or -1 with errno set.
template <typename OpenCall>
int OpenPastLease(OpenCall open_call) {
    constexpr int kTries = 100;
    for (int tries = 1;; ++tries) {
        const int fd = RetryOnInterrupt(open_call);
        if (fd >= 0 || errno != EWOULDBLOCK || tries == kTries) {
            return fd;
        }
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Opens `path` (relative to `dir_fd`, or AT_FDCWD) with `flags` (an access
// mode, O_NOFOLLOW where wanted; O_CLOEXEC and O_NOCTTY are added) when it
// is a regular file. Opening does not block: a FIFO with no writer or a
// device that would wait is opened without waiting, then refused. `status`
// receives what was opened, so a caller can tell a folder from a FIFO; its
// st_mode is 0 when the open itself failed, and errno then says why.
// Reads and writes on the descriptor given block as usual.
inline UniqueFd OpenRegularFile(int dir_fd, const char* path, int flags, struct stat* status) {
    *status = {};
    UniqueFd fd(OpenPastLease(
        [&] { return openat(dir_fd, path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (!fd) {
        return fd;
    }
    if (fstat(fd.get(), status) != 0) {
        const int error = errno;
        *status = {};
        errno = error;
        return {};
    }
    if (!S_ISREG(status->st_mode)) {
        return {};
    }
    const int current = fcntl(fd.get(), F_GETFL);
    if (current < 0 || fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK) != 0) {
        const int error = errno;
        *status = {};
        errno = error;
        return {};
    }
    return fd;
}

}  // namespace disk_image
