// What the parts of the FAT engine share: byte buffers and their views, the
// one way they fail, and the forms their messages take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block_device.h"
#include "fat_volume.h"

namespace platform::fat {

using Reason = ImageError::Reason;
using Bytes = std::vector<std::uint8_t>;

inline std::span<std::byte> Writable(std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<std::byte*>(data), size};
}
inline std::span<const std::byte> Readable(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const std::byte*>(data), size};
}

[[noreturn]] inline void Fail(Reason reason, const std::string& message) {
    throw ImageError(reason, message);
}

// 1234567 as "1,234,567".
std::string WithThousands(std::uint64_t v);

// "\TESSARY\LOGO.SYS" for {"TESSARY"} and "LOGO.SYS"; "\TESSARY" for the
// folder alone.
std::string JoinPath(const DirPath& folder, std::string_view name = {});

}  // namespace platform::fat
