// SPDX-License-Identifier: GPL-3.0-or-later
// The disk image engine on images it was never meant to see: the container
// formats' headers read to tell the format (qcow2, VDI, VMDK and its
// descriptor, VHDX, dynamic and fixed VHD), the layout search (partition
// tables, extended boot records, VHD footers), the boot sector checks, FAT
// chains and directory entries, then a replacement of LOGO.SYS in the root.
// A format QEMU serves goes no further than its header: its disk would come
// from qemu-nbd.
//
// Input: a sparse image, so that a seed can describe a 34 MB FAT32 volume in
// a few hundred bytes:
//   u32 image size (little-endian, at most kMaxImageBytes)
//   then records, each u32 offset, u16 length, `length` bytes,
// laid over zeros in order (later records win).
//
// Checked besides the sanitizers' faults: a replacement that reports success
// leaves a volume that opens again and gives back the new bytes under the
// name, and every read stays within what the image holds. Then the
// replacement is cut off after a number of its writes the input chooses
// (its first byte), and the repair its intent record drives runs over that
// volume: it must leave LOGO.SYS readable, whole old or whole new.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk_image/disk_image.h"
#include "disk_image/image_format.h"
#include "fat/fat_volume.h"
#include "fuzz_support.h"

namespace {

using disk_image::DiskImage;
using fat::BlockDevice;
using fat::DirEntry;
using fat::DirPath;
using fat::ImageError;

constexpr std::uint64_t kMaxImageBytes = 48ULL << 20;
constexpr std::size_t kMaxEntriesPerFolder = 64;
constexpr std::size_t kMaxDepth = 3;
constexpr std::size_t kMaxBytesReadPerFile = 64 * 1024;

class MemoryLog final : public fat::IntentLog {
public:
    std::optional<std::string> Pending() override { return record; }
    void Keep(const std::string& text) override {
        record = text;
        kept = text;
    }
    void Drop() override { record.reset(); }
    std::optional<std::string> record;
    std::string kept;
};

class SparseDevice final : public BlockDevice {
public:
    struct Record {
        std::uint64_t offset;
        std::string bytes;
    };
    explicit SparseDevice(std::uint64_t size_bytes) : size_bytes_(size_bytes) {}

    std::uint64_t size_bytes() const override { return size_bytes_; }
    bool writable() const override { return true; }
    void Read(std::uint64_t offset_bytes, std::span<std::byte> out) override {
        if (offset_bytes > size_bytes_ || out.size() > size_bytes_ - offset_bytes) {
            throw ImageError(ImageError::Reason::kCorrupt, "read past the end");
        }
        std::fill(out.begin(), out.end(), std::byte{0});
        const std::uint64_t end = offset_bytes + out.size();
        for (const Record& r : records) {
            const std::uint64_t from = std::max(offset_bytes, r.offset);
            const std::uint64_t to = std::min<std::uint64_t>(end, r.offset + r.bytes.size());
            if (from < to) {
                std::memcpy(out.data() + (from - offset_bytes), r.bytes.data() + (from - r.offset),
                            static_cast<std::size_t>(to - from));
            }
        }
    }
    void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) override {
        FUZZ_CHECK(offset_bytes <= size_bytes_ && data.size() <= size_bytes_ - offset_bytes,
                   "a write past the end of the image");
        records.push_back(
            {offset_bytes, {reinterpret_cast<const char*>(data.data()), data.size()}});
    }
    void Flush() override {}

    std::vector<Record> records;

private:
    std::uint64_t size_bytes_;
};

std::uint32_t Le(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

std::unique_ptr<SparseDevice> Parse(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return nullptr;
    }
    auto device =
        std::make_unique<SparseDevice>(std::min<std::uint64_t>(Le(data, 4), kMaxImageBytes));
    std::size_t at = 4;
    while (at + 6 <= size) {
        const std::uint64_t offset = Le(data + at, 4);
        std::size_t length = Le(data + at + 4, 2);
        at += 6;
        length = std::min(length, size - at);
        if (offset < device->size_bytes()) {
            length = static_cast<std::size_t>(
                std::min<std::uint64_t>(length, device->size_bytes() - offset));
            device->records.push_back({offset, {reinterpret_cast<const char*>(data + at), length}});
        }
        at += length;
    }
    return device;
}

void Walk(const fat::FatVolume& volume, const DirPath& folder) {
    std::vector<DirEntry> entries;
    try {
        entries = volume.List(folder);
    } catch (const ImageError&) {
        return;
    }
    entries.resize(std::min(entries.size(), kMaxEntriesPerFolder));
    for (const DirEntry& entry : entries) {
        const std::string& name = entry.name();
        if (name == "." || name == "..") {
            continue;
        }
        try {
            if (entry.is_directory()) {
                if (folder.size() < kMaxDepth) {
                    DirPath inner = folder;
                    inner.push_back(name);
                    Walk(volume, inner);
                }
                continue;
            }
            auto reader = volume.OpenFile(folder, name);
            std::vector<std::byte> buffer(4096);
            std::size_t total = 0;
            while (total < kMaxBytesReadPerFile) {
                const std::size_t n = reader.Read(buffer);
                FUZZ_CHECK(n <= buffer.size(), "a read reports more than it was given room for");
                if (n == 0) {
                    break;
                }
                total += n;
            }
            FUZZ_CHECK(total <= reader.size_bytes() || total >= kMaxBytesReadPerFile,
                       "a file gave more bytes than its size");
        } catch (const ImageError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<SparseDevice> parsed = Parse(data, size);
    if (!parsed) {
        return 0;
    }
    SparseDevice* device = parsed.get();
    const std::size_t original_records = device->records.size();
    const std::size_t cut_after = data[0];
    try {
        const disk_image::ImageFormat format = disk_image::DetectImageFormat(*device, "fuzz.img");
        FUZZ_CHECK(!format.description.empty(), "a format without a description");
        for (const std::string& extent : format.extent_files) {
            FUZZ_CHECK(!extent.empty() && extent.find('/') == std::string::npos,
                       "a VMDK extent taken from outside the descriptor's folder");
        }
        if (format.ServedByQemu()) {
            return 0;
        }
    } catch (const ImageError&) {
        return 0;
    }
    std::unique_ptr<DiskImage> image;
    try {
        image = DiskImage::Open(std::move(parsed), "fuzz.img");
    } catch (const ImageError&) {
        return 0;
    }
    Walk(image->volume(), {});
    (void)image->volume().free_bytes();

    // A replacement: small, of recognisable bytes.
    std::string picture(1500, '\0');
    for (std::size_t i = 0; i < picture.size(); ++i) {
        picture[i] = static_cast<char>(i * 7 + 3);
    }
    std::size_t position = 0;
    const auto source = [&](std::span<std::byte> buffer) {
        const std::size_t n = std::min(buffer.size(), picture.size() - position);
        std::memcpy(buffer.data(), picture.data() + position, n);
        position += n;
        return n;
    };
    std::vector<std::byte> old_logo;
    bool had_logo = false;
    try {
        old_logo = image->volume().ReadFile({}, "LOGO.SYS");
        had_logo = true;
    } catch (const ImageError&) {
    }
    MemoryLog log;
    image->volume().UseIntentLog(&log);
    try {
        image->volume().ReplaceFile({}, "LOGO.SYS", picture.size(), source);
    } catch (const ImageError&) {
        return 0;
    }
    FUZZ_CHECK(!log.record.has_value(), "the intent record stays after the replacement");
    // Open afresh over the same bytes: what was written must read back.
    std::vector<SparseDevice::Record> records = device->records;
    auto again = std::make_unique<SparseDevice>(device->size_bytes());
    again->records = std::move(records);
    try {
        const auto reopened = DiskImage::Open(std::move(again), "fuzz.img");
        const std::vector<std::byte> back = reopened->volume().ReadFile({}, "LOGO.SYS");
        FUZZ_CHECK(back.size() == picture.size() &&
                       std::memcmp(back.data(), picture.data(), picture.size()) == 0,
                   "LOGO.SYS does not read back as written");
    } catch (const ImageError& e) {
        FUZZ_CHECK(false, std::string("the written volume no longer reads: ") + e.what());
    }

    // The same replacement cut off, then repaired from its record.
    auto cut = std::make_unique<SparseDevice>(device->size_bytes());
    const std::size_t keep = std::min(device->records.size(), original_records + cut_after % 16);
    cut->records.assign(device->records.begin(),
                        device->records.begin() + static_cast<std::ptrdiff_t>(keep));
    try {
        const auto repaired = DiskImage::Open(std::move(cut), "fuzz.img");
        MemoryLog next;
        next.record = log.kept;
        repaired->volume().UseIntentLog(&next);
        repaired->volume().RepairInterrupted();
        const std::vector<std::byte> back = repaired->volume().ReadFile({}, "LOGO.SYS");
        const bool whole_new = back.size() == picture.size() &&
                               std::memcmp(back.data(), picture.data(), picture.size()) == 0;
        const bool whole_old = had_logo && back == old_logo;
        FUZZ_CHECK(whole_new || whole_old, "a repaired LOGO.SYS is neither the old nor the new");
    } catch (const ImageError& e) {
        // A volume that had no LOGO.SYS may still have none.
        FUZZ_CHECK(!had_logo || e.reason() != ImageError::Reason::kNotFound,
                   std::string("a repaired volume lost LOGO.SYS: ") + e.what());
    }
    return 0;
}
