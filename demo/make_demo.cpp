// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the demo drive C: a WIN.INI naming C:\TESSARY, and that folder with
// its TESSARY.INI, three boot pictures and three tunes; and, outside the
// drive, the true-colour picture the build makes a fourth boot picture of.
//
// Usage: make_demo OUTPUT_DIR   (the drive's folder becomes OUTPUT_DIR/drive_c,
//                                the picture OUTPUT_DIR/sources/aurora.bmp)

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pictures.h"
#include "tunes.h"

namespace {

namespace fs = std::filesystem;

void WriteBytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    WriteBytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Windows profile files end their lines with CR LF.
constexpr std::string_view kWinIni =
    "[windows]\r\n"
    "load=\r\n"
    "run=\r\n"
    "\r\n"
    "[Desktop]\r\n"
    "Wallpaper=(None)\r\n"
    "\r\n"
    "[Tessary]\r\n"
    "MainPath=C:\\TESSARY\r\n";

// Long enough to hear a good part of a tune and to see the window minimise at the fifth tick.
constexpr std::string_view kTessaryIni =
    "[General]\r\n"
    "NumPics=4\r\n"
    "NumMidis=3\r\n"
    "NumSeconds=12\r\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_demo OUTPUT_DIR\n";
        return 2;
    }
    try {
        const fs::path drive_c = fs::path(argv[1]) / "drive_c";
        const fs::path program_dir = drive_c / "TESSARY";
        WriteBytes(drive_c / "WINDOWS" / "WIN.INI", kWinIni);
        WriteBytes(program_dir / "TESSARY.INI", kTessaryIni);
        for (const demo::Picture& picture : demo::MakePictures()) {
            WriteBytes(program_dir / picture.file_name, picture.bytes);
        }
        for (const demo::Tune& tune : demo::MakeTunes()) {
            WriteBytes(program_dir / tune.file_name, tune.bytes);
        }
        WriteBytes(fs::path(argv[1]) / "sources" / "aurora.bmp", demo::MakeBandSource());
    } catch (const std::exception& e) {
        std::cerr << "make_demo: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
