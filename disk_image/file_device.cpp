// SPDX-License-Identifier: GPL-3.0-or-later
// The image file itself as a block device.
#include "disk_image/file_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "disk_image/file_descriptor.h"

namespace disk_image {
namespace {

using Reason = ImageError::Reason;

[[noreturn]] void Fail(Reason reason, const std::string& message) {
    throw ImageError(reason, message);
}

// The size is taken once at opening and does not change: both Read and Write refuse a range
// outside it, so the image never grows through this class.
class FileBlockDevice final : public BlockDevice {
public:
    FileBlockDevice(UniqueFd fd, std::uint64_t size_bytes, bool writable, std::string name)
        : fd_(std::move(fd)),
          size_bytes_(size_bytes),
          writable_(writable),
          name_(std::move(name)) {}

    std::uint64_t size_bytes() const override { return size_bytes_; }
    bool writable() const override { return writable_; }

    void Read(std::uint64_t offset_bytes, std::span<std::byte> out) override {
        // Written as a subtraction so that a huge offset cannot wrap the sum. With 1000 bytes, 20
        // bytes at 990 are refused because only 10 are left.
        if (offset_bytes > size_bytes_ || out.size() > size_bytes_ - offset_bytes) {
            Fail(Reason::kCorrupt, name_ + ": a read reaches past the end of the image");
        }
        const std::int64_t got =
            ReadFullyAt(fd_.get(), out.data(), out.size(), static_cast<std::int64_t>(offset_bytes));
        // A negative count is a system error explained by errno. A short count means the file
        // ended before the size seen at opening, so it is reported as corrupt.
        if (got != static_cast<std::int64_t>(out.size())) {
            Fail(got < 0 ? Reason::kIo : Reason::kCorrupt,
                 name_ + ": cannot read: " + (got < 0 ? std::strerror(errno) : "the file shrank"));
        }
    }

    void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) override {
        if (!writable_) {
            Fail(Reason::kAccessDenied, name_ + " is open read-only");
        }
        // Without this check, writing past the end would make a regular file longer instead of
        // failing.
        if (offset_bytes > size_bytes_ || data.size() > size_bytes_ - offset_bytes) {
            Fail(Reason::kCorrupt, name_ + ": a write reaches past the end of the image");
        }
        if (!WriteFully(fd_.get(), data.data(), data.size(),
                        static_cast<std::int64_t>(offset_bytes))) {
            Fail(Reason::kIo, name_ + ": cannot write: " + std::strerror(errno));
        }
    }

    int fd() const { return fd_.get(); }

    // A read-only device has written nothing, so it succeeds without a call to the system.
    void Flush() override {
        if (writable_ && RetryOnInterrupt([&] { return fdatasync(fd_.get()); }) != 0) {
            Fail(Reason::kIo, name_ + ": cannot flush: " + std::strerror(errno));
        }
    }

private:
    UniqueFd fd_;
    std::uint64_t size_bytes_;
    bool writable_;
    std::string name_;
};

}  // namespace

std::unique_ptr<BlockDevice> OpenImageFile(const std::filesystem::path& path, ImageAccess access) {
    const std::string name = path.string();
    const bool writable = access == ImageAccess::kReadWrite;
    // Zeroed so that a mode of 0 after a failed open means the file was never examined; the error
    // handling below tells its cases apart by this.
    struct stat status {};
    UniqueFd fd = OpenRegularFile(AT_FDCWD, path.c_str(), writable ? O_RDWR : O_RDONLY, &status);
    if (!fd) {
        // Saved at once, because building the messages below may change errno.
        const int error = errno;
        // Opening a folder for writing fails with EISDIR before there is any status to look at, so
        // that error counts as well as the mode.
        if (S_ISDIR(status.st_mode) || (status.st_mode == 0 && error == EISDIR)) {
            Fail(Reason::kNotAFile, name + " is a folder, not a disk image");
        }
        // A filled status here belongs to something that was examined and turned down, such as a
        // device or a pipe.
        if (status.st_mode != 0) {
            Fail(Reason::kNotAFile, name + " is not a regular file");
        }
        const Reason reason = error == ENOENT ? Reason::kNotFound
                              : (error == EACCES || error == EROFS || error == EPERM)
                                  ? Reason::kAccessDenied
                                  : Reason::kIo;
        Fail(reason, "cannot open " + name + ": " + std::strerror(error));
    }
    return std::make_unique<FileBlockDevice>(
        std::move(fd), static_cast<std::uint64_t>(status.st_size), writable, name);
}

// Gives -1 for any device that is not a plain file. The descriptor stays owned by the device, so
// the caller must not close it or use it after the device is gone.
int ImageFileDescriptor(BlockDevice& device) {
    const auto* file = dynamic_cast<FileBlockDevice*>(&device);
    return file != nullptr ? file->fd() : -1;
}

}  // namespace disk_image
