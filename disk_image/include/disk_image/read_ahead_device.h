// SPDX-License-Identifier: GPL-3.0-or-later
// Small reads of a device whose every exchange is dear (a round trip to
// another process), taken in aligned blocks of 64 KiB and kept, a few at a
// time: the FAT engine reads the sectors of a FAT and of folders one at a
// time, mostly next to each other, where a file's page cache would serve a
// raw image's.
//
// Writes go straight through, and into the blocks kept, which so stay what
// the device holds: nothing else may write the device while the volume is
// open (the volume's own rule). A failed write drops the blocks it touched.
// At most kBlocks blocks are kept (512 KiB), the least recently used going
// first; a read of a block or more is not kept.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "disk_image/file_device.h"

namespace disk_image {

class ReadAheadBlockDevice final : public BlockDevice {
public:
    static constexpr std::uint64_t kBlockBytes = 64 * 1024;
    static constexpr std::size_t kBlocks = 8;

    explicit ReadAheadBlockDevice(std::unique_ptr<BlockDevice> inner) : inner_(std::move(inner)) {}

    std::uint64_t size_bytes() const override { return inner_->size_bytes(); }
    bool writable() const override { return inner_->writable(); }
    void Read(std::uint64_t offset_bytes, std::span<std::byte> out) override;
    void Write(std::uint64_t offset_bytes, std::span<const std::byte> data) override;
    void Flush() override { inner_->Flush(); }

private:
    struct Block {
        std::uint64_t offset_bytes = 0;
        std::vector<std::byte> bytes;
        std::uint64_t last_used = 0;
    };
    // The kept block that starts at `offset_bytes`, read now when it is not
    // kept yet.
    const Block& BlockAt(std::uint64_t offset_bytes);

    std::unique_ptr<BlockDevice> inner_;
    std::mutex mutex_;
    std::vector<Block> blocks_;
    std::uint64_t uses_ = 0;
};

}  // namespace disk_image
