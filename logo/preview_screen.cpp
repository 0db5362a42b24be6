// SPDX-License-Identifier: GPL-3.0-or-later
#include <QColor>
#include <QFont>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "boot_picture/palette_cycle.h"
#include "preview.h"

namespace logo {
namespace {

// The VGA's palette takes 6 bits per channel: the file's 8-bit levels lose
// their lowest two, shown here widened back to 8 bits the usual way.
int VgaLevel(std::uint8_t level) {
    // The top two bits go into the two places just emptied, so that 0 stays 0 and 255 stays 255.
    // Level 0x47 is cut to 0x44 and gains 0x47 >> 6 = 1, which shows as 0x45.
    return (level & 0xFC) | (level >> 6);
}

std::array<QRgb, boot_picture::kBootPictureColors> ShownColours(
    const boot_picture::Palette& palette) {
    std::array<QRgb, boot_picture::kBootPictureColors> colours{};
    for (std::size_t i = 0; i < colours.size(); ++i) {
        colours[i] = qRgb(VgaLevel(palette[i].r), VgaLevel(palette[i].g), VgaLevel(palette[i].b));
    }
    return colours;
}

// Nearest-neighbour: each pixel of the target takes the source pixel under
// its centre.
std::vector<int> SourcePositions(int target_length, int source_length) {
    std::vector<int> positions(static_cast<std::size_t>(target_length));
    for (int i = 0; i < target_length; ++i) {
        // The centre of pixel i is at (i + 1/2) / target_length of the way; doubling both sides
        // keeps this in whole numbers. From 320 to 640, positions 1 and 2 give 960 / 1280 = 0 and
        // 1600 / 1280 = 1, and the last gives 319, so the result stays below source_length.
        positions[static_cast<std::size_t>(i)] =
            static_cast<int>((2 * static_cast<std::int64_t>(i) + 1) * source_length /
                             (2 * static_cast<std::int64_t>(target_length)));
    }
    return positions;
}

// The caption in white on a dark box: at the top of the screen area over a
// picture, in its middle over nothing.
void DrawCaption(QImage& frame, const QRect& area, const std::string& caption, bool over_picture) {
    QPainter painter(&frame);
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    // An area 480 high gets 20 px letters. The floor of 10 keeps the size readable, and above
    // zero, in very small areas.
    const int font_px = std::max(10, area.height() / 24);
    font.setPixelSize(font_px);
    painter.setFont(font);
    const int margin_px = font_px / 2;
    // Two margins are taken off each side because the box reaches one margin beyond the text: one
    // is left between the box and the edge of the area.
    const QRect room = area.adjusted(2 * margin_px, 2 * margin_px, -2 * margin_px, -2 * margin_px);
    const int flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
    const QString text = QString::fromStdString(caption);
    QRect text_rect = painter.boundingRect(room, flags, text);
    if (!over_picture) {
        text_rect.moveCenter(QPoint(text_rect.center().x(), area.center().y()));
    }
    painter.fillRect(text_rect.adjusted(-margin_px, -margin_px, margin_px, margin_px),
                     QColor(0, 0, 0, 190));
    painter.setPen(Qt::white);
    painter.drawText(text_rect, flags, text);
}

}  // namespace

QRect ScreenArea(QSize size) {
    // Negative sizes count as zero, and 64 bits keep the products by 4 and 3 from overflowing. A
    // size of 1000 by 480 gives min(1000, 640) by min(480, 750), which is 640 by 480 with 180
    // columns free on the left.
    const std::int64_t width = std::max(0, size.width());
    const std::int64_t height = std::max(0, size.height());
    const int area_width = static_cast<int>(std::min(width, height * 4 / 3));
    const int area_height = static_cast<int>(std::min(height, width * 3 / 4));
    return {static_cast<int>(width - area_width) / 2, static_cast<int>(height - area_height) / 2,
            area_width, area_height};
}

PreviewScreen::PreviewScreen(PreviewPicture shown) : shown_(std::move(shown)) {}

int PreviewScreen::StepsPerCycle() const {
    return shown_.picture ? boot_picture::PaletteCycleSteps(shown_.picture->first_animated_index)
                          : 1;
}

QImage PreviewScreen::Frame(std::uint64_t step, QSize size) {
    // At least one pixel each way, since a QImage of no size is null and cannot be painted on.
    QImage frame(size.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    frame.fill(Qt::black);
    const QRect area = ScreenArea(frame.size());
    if (shown_.picture && !area.isEmpty()) {
        const boot_picture::IndexedPicture& picture = *shown_.picture;
        // The size alone tells whether the stretched indices still hold, as the picture is set
        // only in the constructor. The initial QSize is invalid and so matches no area that gets
        // here. A palette step reuses the indices and changes only the colours looked up.
        if (scaled_size_ != area.size()) {
            const std::vector<int> columns = SourcePositions(area.width(), picture.width_px);
            const std::vector<int> rows = SourcePositions(area.height(), picture.height_px);
            scaled_indices_.resize(static_cast<std::size_t>(area.width()) *
                                   static_cast<std::size_t>(area.height()));
            auto out = scaled_indices_.begin();
            for (const int row : rows) {
                const auto* source =
                    picture.indices.data() + static_cast<std::size_t>(row) * picture.width_px;
                for (const int column : columns) {
                    *out++ = source[column];
                }
            }
            // Set last, so that an allocation that throws above does not leave the new size
            // standing for old indices.
            scaled_size_ = area.size();
        }
        const auto colours = ShownColours(
            boot_picture::CycledPalette(picture.palette, picture.first_animated_index, step));
        const std::uint8_t* source = scaled_indices_.data();
        for (int y = 0; y < area.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(frame.scanLine(area.y() + y)) + area.x();
            for (int x = 0; x < area.width(); ++x) {
                line[x] = colours[*source++];
            }
        }
    }
    if (!shown_.caption.empty()) {
        // A 1 by 1 frame has a screen area 3 / 4 = 0 rows high; the caption then gets the whole
        // frame.
        DrawCaption(frame, area.isEmpty() ? frame.rect() : area, shown_.caption,
                    shown_.picture.has_value());
    }
    return frame;
}

}  // namespace logo
