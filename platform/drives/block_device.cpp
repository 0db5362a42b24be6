// The block devices under a FAT volume: the image file, a window into a
// device, and memory.
#include "block_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::fat {
namespace {

using Reason = ImageError::Reason;

[[noreturn]] void Fail(Reason reason, const std::string& message) {
    throw ImageError(reason, message);
}

class FileBlockDevice final : public BlockDevice {
public:
    FileBlockDevice(int fd, std::uint64_t size_bytes, bool writable, std::string name)
        : fd_(fd), size_bytes_(size_bytes), writable_(writable), name_(std::move(name)) {}
    ~FileBlockDevice() override { close(fd_); }
    FileBlockDevice(const FileBlockDevice&) = delete;
    FileBlockDevice& operator=(const FileBlockDevice&) = delete;

    std::uint64_t size_bytes() const override { return size_bytes_; }
    bool writable() const override { return writable_; }

    void Read(std::uint64_t offset_bytes, std::span<std::byte> out) override {
        if (offset_bytes > size_bytes_ || out.size() > size_bytes_ - offset_bytes) {
            Fail(Reason::kCorrupt, name_ + ": a read reaches past the end of the image");
        }
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = pread(fd_, out.data() + done, out.size() - done,
                                    static_cast<off_t>(offset_bytes + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                Fail(n == 0 ? Reason::kCorrupt : Reason::kIo,
                     name_ +
                         ": cannot read: " + (n == 0 ? "the file shrank" : std::strerror(errno)));
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) override {
        if (!writable_) {
            Fail(Reason::kAccessDenied, name_ + " is open read-only");
        }
        if (offset_bytes > size_bytes_ || data.size() > size_bytes_ - offset_bytes) {
            Fail(Reason::kCorrupt, name_ + ": a write reaches past the end of the image");
        }
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = pwrite(fd_, data.data() + done, data.size() - done,
                                     static_cast<off_t>(offset_bytes + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                Fail(Reason::kIo,
                     name_ + ": cannot write: " + (n == 0 ? "no progress" : std::strerror(errno)));
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void Flush() override {
        if (writable_ && fdatasync(fd_) != 0) {
            Fail(Reason::kIo, name_ + ": cannot flush: " + std::strerror(errno));
        }
    }

private:
    int fd_;
    std::uint64_t size_bytes_;
    bool writable_;
    std::string name_;
};

}  // namespace

void WindowBlockDevice::Read(std::uint64_t offset_bytes, std::span<std::byte> out) {
    if (offset_bytes > size_bytes_ || out.size() > size_bytes_ - offset_bytes) {
        Fail(Reason::kCorrupt, "a read reaches past the end of the volume");
    }
    parent_.Read(offset_bytes_ + offset_bytes, out);
}

void WindowBlockDevice::Write(std::uint64_t offset_bytes, std::span<const std::byte> data) {
    if (offset_bytes > size_bytes_ || data.size() > size_bytes_ - offset_bytes) {
        Fail(Reason::kCorrupt, "a write reaches past the end of the volume");
    }
    parent_.Write(offset_bytes_ + offset_bytes, data);
}

WindowBlockDevice::WindowBlockDevice(BlockDevice& parent, std::uint64_t offset_bytes,
                                     std::uint64_t size_bytes)
    : parent_(parent), offset_bytes_(offset_bytes), size_bytes_(size_bytes) {
    if (offset_bytes > parent.size_bytes() || size_bytes > parent.size_bytes() - offset_bytes) {
        Fail(Reason::kCorrupt, "the volume reaches past the end of the image");
    }
}

void MemoryBlockDevice::Read(std::uint64_t offset_bytes, std::span<std::byte> out) {
    if (offset_bytes > bytes_.size() || out.size() > bytes_.size() - offset_bytes) {
        Fail(Reason::kCorrupt, "a read reaches past the end of the image");
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_bytes), out.size(),
                out.begin());
}

void MemoryBlockDevice::Write(std::uint64_t offset_bytes, std::span<const std::byte> data) {
    if (!writable_) {
        Fail(Reason::kAccessDenied, "the image is open read-only");
    }
    if (offset_bytes > bytes_.size() || data.size() > bytes_.size() - offset_bytes) {
        Fail(Reason::kCorrupt, "a write reaches past the end of the image");
    }
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset_bytes));
}

std::unique_ptr<BlockDevice> OpenImageFile(const std::filesystem::path& path, ImageAccess access) {
    const std::string name = path.string();
    const bool writable = access == ImageAccess::kReadWrite;
    // Non-blocking, so that a FIFO is refused instead of waited on.
    const int fd =
        open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        const Reason reason = error == ENOENT   ? Reason::kNotFound
                              : error == EISDIR ? Reason::kNotAFile
                              : (error == EACCES || error == EROFS || error == EPERM)
                                  ? Reason::kAccessDenied
                                  : Reason::kIo;
        if (error == EISDIR) {
            Fail(reason, name + " is a folder, not a disk image");
        }
        Fail(reason, "cannot open " + name + ": " + std::strerror(error));
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        Fail(Reason::kNotAFile,
             name + " is not a regular file" + (S_ISDIR(status.st_mode) ? " but a folder" : ""));
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(fd);
        Fail(Reason::kIo, "cannot open " + name + ": " + std::strerror(error));
    }
    return std::make_unique<FileBlockDevice>(fd, static_cast<std::uint64_t>(status.st_size),
                                             writable, name);
}

}  // namespace platform::fat
