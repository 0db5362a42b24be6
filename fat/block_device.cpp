// SPDX-License-Identifier: GPL-3.0-or-later
// The block devices under a FAT volume: the image file, a window into a
// device, and memory.
#include "block_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file_descriptor.h"

namespace platform::fat {
namespace {

using Reason = ImageError::Reason;

[[noreturn]] void Fail(Reason reason, const std::string& message) {
    throw ImageError(reason, message);
}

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
        if (offset_bytes > size_bytes_ || out.size() > size_bytes_ - offset_bytes) {
            Fail(Reason::kCorrupt, name_ + ": a read reaches past the end of the image");
        }
        const std::int64_t got =
            ReadFullyAt(fd_.get(), out.data(), out.size(), static_cast<std::int64_t>(offset_bytes));
        if (got != static_cast<std::int64_t>(out.size())) {
            Fail(got < 0 ? Reason::kIo : Reason::kCorrupt,
                 name_ + ": cannot read: " + (got < 0 ? std::strerror(errno) : "the file shrank"));
        }
    }

    void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) override {
        if (!writable_) {
            Fail(Reason::kAccessDenied, name_ + " is open read-only");
        }
        if (offset_bytes > size_bytes_ || data.size() > size_bytes_ - offset_bytes) {
            Fail(Reason::kCorrupt, name_ + ": a write reaches past the end of the image");
        }
        if (!WriteFully(fd_.get(), data.data(), data.size(),
                        static_cast<std::int64_t>(offset_bytes))) {
            Fail(Reason::kIo, name_ + ": cannot write: " + std::strerror(errno));
        }
    }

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

void OverlayBlockDevice::Read(std::uint64_t offset_bytes, std::span<std::byte> out) {
    base_.Read(offset_bytes, out);
    const std::uint64_t end = offset_bytes + out.size();
    for (const Written& w : written_) {
        const std::uint64_t from = std::max(offset_bytes, w.offset_bytes);
        const std::uint64_t to = std::min<std::uint64_t>(end, w.offset_bytes + w.bytes.size());
        if (from < to) {
            std::copy_n(w.bytes.begin() + static_cast<std::ptrdiff_t>(from - w.offset_bytes),
                        to - from, out.begin() + static_cast<std::ptrdiff_t>(from - offset_bytes));
        }
    }
}

void OverlayBlockDevice::Write(std::uint64_t offset_bytes, std::span<const std::byte> data) {
    if (offset_bytes > size_bytes() || data.size() > size_bytes() - offset_bytes) {
        Fail(Reason::kCorrupt, "a write reaches past the end of the image");
    }
    written_.push_back({offset_bytes, {data.begin(), data.end()}});
}

std::unique_ptr<BlockDevice> OpenImageFile(const std::filesystem::path& path, ImageAccess access) {
    const std::string name = path.string();
    const bool writable = access == ImageAccess::kReadWrite;
    struct stat status {};
    UniqueFd fd = OpenRegularFile(AT_FDCWD, path.c_str(), writable ? O_RDWR : O_RDONLY, &status);
    if (!fd) {
        const int error = errno;
        if (S_ISDIR(status.st_mode) || (status.st_mode == 0 && error == EISDIR)) {
            Fail(Reason::kNotAFile, name + " is a folder, not a disk image");
        }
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

}  // namespace platform::fat
