// SPDX-License-Identifier: GPL-3.0-or-later
// tessary-logo: turns a picture of any common format and size into a
// Windows 95 boot picture (see boot_picture/format.h for the format), checks
// boot pictures and shows them as Windows 95 does at boot.
#pragma once

#include <QImage>
#include <QString>

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot_picture/format.h"

namespace logo {

// A failure meant for the user: its message is one line, naming the file.
class LogoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How the picture is brought to the 4:3 shape Windows 95 shows the boot
// picture in.
enum class FitMode {
    kFit,      // the whole picture, with black bars where the shapes differ
    kFill,     // the screen filled, the picture's edges cropped
    kStretch,  // the whole picture, distorted to 4:3
};

struct ConvertOptions {
    FitMode fit_mode = FitMode::kFit;
    // Palette entries kept free at the end of the palette (256 - n .. 255)
    // for a band Windows 95 animates by cycling their colours; 0: nothing
    // animates.
    int animated_colors = 0;
    // Rows at the bottom painted with those entries, so that the band is
    // there to move; 0 leaves them for someone to paint with. Needs
    // animated colours.
    int animated_band_rows = 0;
    // How much of the colour error is spread to neighbours: 0 none, 1 full.
    float dither_level = 1.0f;
};

// The most palette entries that can be kept free: the picture keeps two.
inline constexpr int kMaxAnimatedColors = 254;
// The entries an animated band cycles unless told otherwise: as many as the
// standard Windows 95 picture cycles.
inline constexpr int kDefaultBandColors = 20;

// Pictures with more pixels than this are refused before they are decoded:
// 100 megapixels (400 MB decoded) is past any camera's picture and stays
// far from what a desktop cannot hold.
inline constexpr std::int64_t kMaxInputPixels = 100'000'000;

// Reads the picture at `path` with Qt's image readers, turned upright as
// its EXIF data says. Throws LogoError for a missing, empty, unreadable,
// undecodable or too large picture, the size checked before decoding.
QImage LoadPicture(const QString& path);

// The picture resampled to 320 by 400 pixels as the 4:3 screen shows them,
// transparent parts over black; format ARGB32_Premultiplied.
QImage ResampleToBootShape(QImage picture, FitMode fit_mode);

// Reduces a 320 by 400 picture to at most 256 - animated_colors colours
// with libimagequant, the darkest at entry 0 (Windows 95 paints the screen
// border with it), the free entries after them filled with a loop of hues
// and, with animated_band_rows, the bottom rows painted with them.
boot_picture::IndexedPicture ReduceColors(const QImage& boot_shaped, const ConvertOptions& options);

// Load, resample, reduce, encode.
std::string ConvertToBootPicture(const QString& input_path, const ConvertOptions& options);

// Replaces or creates `path` with `bytes` whole or not at all: written to a
// temporary file beside it, flushed, then renamed over it. Throws LogoError.
void WriteWholeOrNothing(const QString& path, const std::string& bytes);

// Writes `bytes` as C:\LOGO.SYS of a drive C that is the folder or disk
// image `drive_c`, as the player replaces it there: whole or not at all, and
// refused where a run would refuse. Throws LogoError.
void WriteIntoDrive(const std::string& drive_c, const std::string& bytes);

// The program: `args` without the program's name. Writes results to `out`
// and each error as one line to `err`; gives the exit status (0 or 1).
// --preview-frames needs a QGuiApplication made beforehand (any platform,
// offscreen too), --preview one with a display; the others need none.
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// main() of tessary-logo: makes the Qt application object the command
// needs (none with a display, but for --preview) and runs it.
int RunProgram(int argc, char* argv[]);

}  // namespace logo
