// SPDX-License-Identifier: GPL-3.0-or-later
// The blocks kept for small reads: what is read is what the device holds,
// before and after writes, in far fewer exchanges with it.
#include "disk_image/read_ahead_device.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fat_images.h"

namespace {

using disk_image::ReadAheadBlockDevice;
using fat::BlockDevice;
using fat::ImageError;
using fat::MemoryBlockDevice;
using test_support::Noise;

// Memory that counts the exchanges made with it.
class CountingDevice final : public BlockDevice {
public:
    CountingDevice(const std::string& bytes, bool writable)
        : memory_(std::vector<std::byte>(
                      reinterpret_cast<const std::byte*>(bytes.data()),
                      reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size()),
                  writable) {}
    std::uint64_t size_bytes() const override { return memory_.size_bytes(); }
    bool writable() const override { return memory_.writable(); }
    void Read(std::uint64_t offset, std::span<std::byte> out) override {
        ++reads;
        memory_.Read(offset, out);
    }
    void Write(std::uint64_t offset, std::span<const std::byte> data) override {
        memory_.Write(offset, data);
    }
    void Flush() override {}
    std::string Bytes() const {
        return {reinterpret_cast<const char*>(memory_.bytes().data()), memory_.bytes().size()};
    }
    int reads = 0;

private:
    MemoryBlockDevice memory_;
};

std::string ReadText(BlockDevice& device, std::uint64_t offset, std::size_t count) {
    std::string text(count, '\0');
    device.Read(offset, {reinterpret_cast<std::byte*>(text.data()), text.size()});
    return text;
}

void WriteText(BlockDevice& device, std::uint64_t offset, const std::string& text) {
    device.Write(offset, {reinterpret_cast<const std::byte*>(text.data()), text.size()});
}

// A disk whose size is no multiple of a block, so that the last one is short.
constexpr std::size_t kDiskBytes = 3 * ReadAheadBlockDevice::kBlockBytes + 1000;

TEST(ReadAheadBlockDevice, SectorBySectorReadsComeFromAFewExchanges) {
    const std::string disk = Noise(kDiskBytes, 1);
    auto counting = std::make_unique<CountingDevice>(disk, true);
    CountingDevice* inner = counting.get();
    ReadAheadBlockDevice device(std::move(counting));
    for (std::size_t offset = 0; offset + 512 <= kDiskBytes; offset += 512) {
        ASSERT_EQ(ReadText(device, offset, 512), disk.substr(offset, 512)) << offset;
    }
    // Across blocks, and the short last one.
    EXPECT_EQ(ReadText(device, ReadAheadBlockDevice::kBlockBytes - 10, 20),
              disk.substr(ReadAheadBlockDevice::kBlockBytes - 10, 20));
    EXPECT_EQ(ReadText(device, kDiskBytes - 7, 7), disk.substr(kDiskBytes - 7));
    EXPECT_EQ(inner->reads, 4);
    // A read of a block or more goes through, and is not kept.
    EXPECT_EQ(ReadText(device, 100, ReadAheadBlockDevice::kBlockBytes),
              disk.substr(100, ReadAheadBlockDevice::kBlockBytes));
    EXPECT_EQ(inner->reads, 5);
    EXPECT_THROW(ReadText(device, kDiskBytes - 7, 8), ImageError);
}

TEST(ReadAheadBlockDevice, WhatIsWrittenIsWhatIsReadAfter) {
    std::string disk = Noise(kDiskBytes, 2);
    auto counting = std::make_unique<CountingDevice>(disk, true);
    CountingDevice* inner = counting.get();
    ReadAheadBlockDevice device(std::move(counting));
    ReadText(device, 0, 512);
    ReadText(device, ReadAheadBlockDevice::kBlockBytes, 512);
    // Into a kept block, across two of them, and where none is kept.
    for (const auto& [offset, size] : std::vector<std::pair<std::size_t, std::size_t>>{
             {700, 100}, {ReadAheadBlockDevice::kBlockBytes - 50, 100}, {kDiskBytes - 300, 300}}) {
        const std::string data = Noise(size, static_cast<std::uint32_t>(offset));
        WriteText(device, offset, data);
        disk.replace(offset, size, data);
    }
    EXPECT_TRUE(inner->Bytes() == disk);
    for (std::size_t offset = 0; offset + 512 <= kDiskBytes; offset += 512) {
        ASSERT_EQ(ReadText(device, offset, 512), disk.substr(offset, 512)) << offset;
    }
}

TEST(ReadAheadBlockDevice, AFailedWriteLeavesNothingStale) {
    const std::string disk = Noise(kDiskBytes, 3);
    ReadAheadBlockDevice device(std::make_unique<CountingDevice>(disk, false));
    ReadText(device, 0, 512);
    EXPECT_THROW(WriteText(device, 10, "changed"), ImageError);
    EXPECT_EQ(ReadText(device, 0, 512), disk.substr(0, 512));
}

}  // namespace
