// The demo's boot pictures, drawn in code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

struct Picture {
    std::string file_name;
    std::vector<std::uint8_t> bytes;  // a whole .BMP file
};

// Three distinct scenes, each a 320x400 bottom-up 8-bit BMP with its own
// 256-colour palette: the format Windows 95 takes for C:\LOGO.SYS.
// Deterministic: every call yields the same bytes.
std::vector<Picture> MakePictures();

}  // namespace demo
