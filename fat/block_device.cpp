// SPDX-License-Identifier: GPL-3.0-or-later
// The block devices under a FAT volume that need no file: a window into a
// device, and memory.
#include "fat/block_device.h"

#include <algorithm>

namespace fat {
namespace {

using Reason = ImageError::Reason;

// Three devices that share one interface: a window that shifts offsets into a parent device, a
// memory buffer, and an overlay that keeps writes to itself and lays them over a base when read. A
// request out of range is refused before any byte moves, with an ImageError thrown from here; for
// reads the overlay leaves that check to its base.
[[noreturn]] void Fail(Reason reason, const std::string& message) {
    throw ImageError(reason, message);
}

}  // namespace

void WindowBlockDevice::Read(std::uint64_t offset_bytes, std::span<std::byte> out) {
    // Written as a subtraction because offset plus size could wrap round. The first test keeps the
    // subtraction from going below zero: with 1000 bytes, a read of 20 at 990 fails as 20 > 10.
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

// Keeps a reference to the parent, which must outlive the window. With the range checked here, a
// request inside the window is also inside the parent.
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
    // Goes from the oldest write to the newest, so the latest wins where they overlap. A read of 8
    // bytes at 98 over a write of 4 at 100 copies 100 to 104 into out[2] to out[5].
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
    // Copies the data, as the caller's span may not last. Records are never merged, so each write
    // makes later reads a little longer.
    written_.push_back({offset_bytes, {data.begin(), data.end()}});
}

}  // namespace fat
