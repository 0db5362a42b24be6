// SPDX-License-Identifier: GPL-3.0-or-later
// The storage a FAT volume lives on, seen as bytes with a size: the image
// file itself, a window into it (a partition, a VHD's disk without its
// footer), or memory. The volume code sees only this interface, so what holds
// the image (a plain file read and written in place, or another program that
// speaks the image's format for us) is chosen below it.
//
// Failures are exceptions of one type, `ImageError`, shared with the volume
// code above: its `reason()` tells the kind of failure, its `what()` is an
// English sentence for standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace fat {

class ImageError : public std::runtime_error {
public:
    enum class Reason {
        kIo,                 // the host refused a read, a write or a flush
        kNotAFile,           // the image path is a directory, FIFO, device...
        kUnsupportedFormat,  // a format or layout this engine does not take
        kCorrupt,            // the image contradicts itself; nothing is written
        kNotFound,           // no such file or folder on the volume
        kNotADirectory,      // a path component that is a file
        kIsADirectory,       // a file operation on a folder
        kAccessDenied,       // read-only image, or a read-only/system entry
        kInvalidName,        // a name a new entry cannot be given
        kDirectoryFull,      // no free entry, and the folder cannot grow
        kNoSpace,            // more bytes than the volume has free
        kSourceFailed,       // the byte source threw or gave too few bytes
        kInUse,              // another program holds QEMU's image locks on it
    };
    ImageError(Reason reason, const std::string& message)
        : std::runtime_error(message), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// Byte-addressed storage under a volume: the image file, a window into it,
// or memory. Tests wrap one to record the writes and replay their prefixes.
class BlockDevice {
public:
    virtual ~BlockDevice() = default;
    virtual std::uint64_t size_bytes() const = 0;
    virtual bool writable() const = 0;
    // Reads exactly `out.size()` bytes at `offset_bytes`; a range past the
    // end or a failed read throws ImageError (kCorrupt past the end, else kIo).
    virtual void Read(std::uint64_t offset_bytes, std::span<std::byte> out) = 0;
    // Writes all of `data` at `offset_bytes` (inside the device) or throws
    // ImageError (kIo, kAccessDenied when not writable).
    virtual void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) = 0;
    // Returns once every earlier write is on stable storage, or throws kIo.
    virtual void Flush() = 0;
};

// `size_bytes` bytes of `parent` from `offset_bytes` on (a partition, or a
// VHD's disk without its footer). Keeps a reference: `parent` must outlive it.
class WindowBlockDevice final : public BlockDevice {
public:
    WindowBlockDevice(BlockDevice& parent, std::uint64_t offset_bytes, std::uint64_t size_bytes);
    std::uint64_t size_bytes() const override { return size_bytes_; }
    bool writable() const override { return parent_.writable(); }
    void Read(std::uint64_t offset_bytes, std::span<std::byte> out) override;
    void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) override;
    void Flush() override { parent_.Flush(); }

private:
    BlockDevice& parent_;
    std::uint64_t offset_bytes_;
    std::uint64_t size_bytes_;
};

// An image held in memory (the fuzzer's and the unit tests' device).
class MemoryBlockDevice final : public BlockDevice {
public:
    explicit MemoryBlockDevice(std::vector<std::byte> bytes, bool writable = true)
        : bytes_(std::move(bytes)), writable_(writable) {}
    std::uint64_t size_bytes() const override { return bytes_.size(); }
    bool writable() const override { return writable_; }
    void Read(std::uint64_t offset_bytes, std::span<std::byte> out) override;
    void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) override;
    void Flush() override {}
    const std::vector<std::byte>& bytes() const { return bytes_; }

private:
    std::vector<std::byte> bytes_;
    bool writable_;
};

// A device read as it would be after some writes, which are kept in memory
// and never reach `base` (a check that runs the steps of a write without
// writing). Keeps a reference: `base` must outlive it.
class OverlayBlockDevice final : public BlockDevice {
public:
    explicit OverlayBlockDevice(BlockDevice& base) : base_(base) {}
    std::uint64_t size_bytes() const override { return base_.size_bytes(); }
    bool writable() const override { return true; }
    void Read(std::uint64_t offset_bytes, std::span<std::byte> out) override;
    void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) override;
    void Flush() override {}

private:
    struct Written {
        std::uint64_t offset_bytes;
        std::vector<std::byte> bytes;
    };
    BlockDevice& base_;
    std::vector<Written> written_;  // in order: a later write wins
};

}  // namespace fat
