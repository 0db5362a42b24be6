// SPDX-License-Identifier: GPL-3.0-or-later
// The preview: each picture as Windows 95 shows it at boot, on the 4:3
// screen with its palette cycling, in a window or as PNG frames.
#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "boot_picture/format.h"

namespace logo {

// What the preview knows of one file.
struct PreviewPicture {
    // Its pixels, where they can be decoded.
    std::optional<boot_picture::IndexedPicture> picture;
    // The words shown over it: empty for a proper boot picture, else what is
    // wrong ("24 bits per pixel: Windows 95 shows no picture").
    std::string caption;
    // The verdict as --check words it, for a message in place of a preview.
    std::string description;
};

// Reads and judges the file at `path`. Never throws for a file that cannot
// be read: the caption says why.
PreviewPicture LoadPreviewPicture(const std::filesystem::path& path);

// The largest 4:3 rectangle that fits in `size`, centred: where the screen
// Windows 95 boots on is shown.
QRect ScreenArea(QSize size);

// The frames of one picture at any size: the picture stretched over the
// screen area, nearest-neighbour, black around, its palette after a number
// of steps, each colour at the 6 bits per channel the VGA shows, and the
// caption over it.
class PreviewScreen {
public:
    explicit PreviewScreen(PreviewPicture shown);

    const PreviewPicture& shown() const { return shown_; }
    // How many frames a whole cycle of the palette takes (1 for a still
    // palette or no picture).
    int StepsPerCycle() const;
    // The frame after `step` steps, `size` large, format RGB32.
    QImage Frame(std::uint64_t step, QSize size);

private:
    PreviewPicture shown_;
    // The picture's indices stretched over the last screen area asked for,
    // kept while the size stays.
    QSize scaled_size_;
    std::vector<std::uint8_t> scaled_indices_;
};

// Writes the frames of a whole cycle of the picture in `file` at 640 by
// 480 to `dir` (made when missing) as frame-000.png onwards, each whole or
// not at all; frame files of an earlier, longer cycle there are removed.
// Throws LogoError for a file with no pixels to show (nothing written) and
// for a folder it cannot write.
void WritePreviewFrames(const QString& dir, const std::string& file);

// The preview window over `files`, the palette stepped `steps_per_second`
// times a second (0: still); runs until it is closed and gives the exit
// status. Needs a QGuiApplication with a display.
int RunPreviewWindow(const std::vector<std::string>& files, double steps_per_second);

}  // namespace logo
