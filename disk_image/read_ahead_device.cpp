// SPDX-License-Identifier: GPL-3.0-or-later
#include "disk_image/read_ahead_device.h"

#include <algorithm>

namespace disk_image {

// Serves small reads from a few cached blocks of the inner device and passes large or out-of-range
// reads straight through. Read walks its range block by block and gets each from BlockAt, which
// loads a missing one and, once kBlocks are held, replaces the least recently used. Write goes to
// the inner device first and then patches the cached copies. Both hold mutex_ while they use
// blocks_, and the next BlockAt call may invalidate the reference the last one returned.
const ReadAheadBlockDevice::Block& ReadAheadBlockDevice::BlockAt(std::uint64_t offset_bytes) {
    ++uses_;
    for (Block& block : blocks_) {
        if (block.offset_bytes == offset_bytes) {
            block.last_used = uses_;
            return block;
        }
    }
    Block fresh;
    fresh.offset_bytes = offset_bytes;
    fresh.bytes.resize(
        static_cast<std::size_t>(std::min(kBlockBytes, inner_->size_bytes() - offset_bytes)));
    // Read before blocks_ is touched, so a read that throws leaves no half-filled block in the
    // cache.
    inner_->Read(offset_bytes, fresh.bytes);
    fresh.last_used = uses_;
    if (blocks_.size() < kBlocks) {
        blocks_.push_back(std::move(fresh));
        return blocks_.back();
    }
    Block& oldest =
        *std::min_element(blocks_.begin(), blocks_.end(),
                          [](const Block& a, const Block& b) { return a.last_used < b.last_used; });
    oldest = std::move(fresh);
    return oldest;
}

void ReadAheadBlockDevice::Read(std::uint64_t offset_bytes, std::span<std::byte> out) {
    if (out.size() >= kBlockBytes || offset_bytes > inner_->size_bytes() ||
        out.size() > inner_->size_bytes() - offset_bytes) {
        // Past the end, the device says so in its own words.
        inner_->Read(offset_bytes, out);
        return;
    }
    const std::lock_guard lock(mutex_);
    for (std::size_t done = 0; done < out.size();) {
        const std::uint64_t at = offset_bytes + done;
        const Block& block = BlockAt(at - at % kBlockBytes);
        const std::size_t within = static_cast<std::size_t>(at - block.offset_bytes);
        const std::size_t count = std::min(block.bytes.size() - within, out.size() - done);
        std::copy_n(block.bytes.begin() + static_cast<std::ptrdiff_t>(within), count,
                    out.begin() + static_cast<std::ptrdiff_t>(done));
        done += count;
    }
}

void ReadAheadBlockDevice::Write(std::uint64_t offset_bytes, std::span<const std::byte> data) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t end = offset_bytes + data.size();
    const auto touched = [&](const Block& block) {
        return block.offset_bytes < end && offset_bytes < block.offset_bytes + block.bytes.size();
    };
    try {
        inner_->Write(offset_bytes, data);
    } catch (...) {
        // A failed write may have changed part of its range, so the blocks it overlaps are dropped
        // and read anew when next wanted.
        std::erase_if(blocks_, touched);
        throw;
    }
    for (Block& block : blocks_) {
        if (!touched(block)) {
            continue;
        }
        // From here to `to` is the overlap of the write and this block, in device offsets.
        const std::uint64_t from = std::max(offset_bytes, block.offset_bytes);
        const std::uint64_t to =
            std::min<std::uint64_t>(end, block.offset_bytes + block.bytes.size());
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from - offset_bytes), to - from,
                    block.bytes.begin() + static_cast<std::ptrdiff_t>(from - block.offset_bytes));
    }
}

}  // namespace disk_image
