// SPDX-License-Identifier: GPL-3.0-or-later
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

// A fourth scene, northern lights over a mountain lake, as an ordinary
// true-colour picture (a 24-bit BMP, 640 by 480): the build makes it a boot
// picture with a moving band through tessary-logo --animated-band.
std::vector<std::uint8_t> MakeBandSource();

}  // namespace demo
