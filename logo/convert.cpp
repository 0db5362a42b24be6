// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <libimagequant.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "animated_band.h"
#include "boot_picture/codec.h"
#include "logo/logo.h"
#include "names.h"

namespace logo {
namespace {

using boot_picture::IndexedPicture;
using boot_picture::Rgb;

constexpr int kWidthPx = boot_picture::kBootPictureWidthPx;
constexpr int kHeightPx = boot_picture::kBootPictureHeightPx;
// The shape of the screen the 320 by 400 pixels fill.
constexpr double kScreenAspect = 4.0 / 3.0;
// Decoding never takes more than this, whatever a picture's header claims:
// a second guard after the size check, for formats that cannot tell their
// size before decoding.
constexpr int kDecodeLimitMib = 512;

int Rounded(double v) {
    return std::max(1, static_cast<int>(std::lround(v)));
}

struct LiqDeleter {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
    void operator()(liq_image* p) const { liq_image_destroy(p); }
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};
template <typename T>
using LiqPtr = std::unique_ptr<T, LiqDeleter>;

// A closed loop through the hues, so that cycling it looks continuous.
Rgb HueAt(double turn) {
    const double h = 6.0 * (turn - std::floor(turn));
    const double x = 1.0 - std::abs(std::fmod(h, 2.0) - 1.0);
    double r = 0, g = 0, b = 0;
    switch (static_cast<int>(h)) {
        case 0:
            r = 1, g = x;
            break;
        case 1:
            r = x, g = 1;
            break;
        case 2:
            g = 1, b = x;
            break;
        case 3:
            g = x, b = 1;
            break;
        case 4:
            r = x, b = 1;
            break;
        default:
            r = 1, b = x;
            break;
    }
    const auto level = [](double v) { return static_cast<std::uint8_t>(std::lround(v * 255.0)); };
    return {level(r), level(g), level(b)};
}

int Luma(const Rgb& c) {
    return 299 * c.r + 587 * c.g + 114 * c.b;
}

// libpng, under Qt's PNG reader, prints what it finds wrong in a damaged
// file straight to the standard error ("libpng error: Read Error"). The
// program reports the failure once, in its own words, so the descriptor is
// pointed at /dev/null while a picture decodes. Process-wide: the program
// decodes on one thread only.
class ScopedQuietStderr {
public:
    ScopedQuietStderr() : saved_fd_(::dup(STDERR_FILENO)) {
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_fd_ >= 0 && null_fd >= 0) {
            ::dup2(null_fd, STDERR_FILENO);
        }
        if (null_fd >= 0) {
            ::close(null_fd);
        }
    }
    ~ScopedQuietStderr() {
        if (saved_fd_ >= 0) {
            ::dup2(saved_fd_, STDERR_FILENO);
            ::close(saved_fd_);
        }
    }
    ScopedQuietStderr(const ScopedQuietStderr&) = delete;
    ScopedQuietStderr& operator=(const ScopedQuietStderr&) = delete;

private:
    int saved_fd_;
};

// Reduces the top `rows` rows of the 320 by 400 picture to at most
// `max_colors` colours with libimagequant, into the first entries of
// `reduced`'s palette and the first rows of its indices; gives how many
// entries it used. Entries the picture does not need stay black.
int Quantize(const QImage& source, int rows, int max_colors, float dither_level,
             IndexedPicture& reduced) {
    // Premultiplied colours with the alpha dropped are the picture over black.
    std::vector<unsigned char> rgba(4 * static_cast<std::size_t>(kWidthPx) * rows);
    for (int y = 0; y < rows; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        unsigned char* out = rgba.data() + 4 * static_cast<std::size_t>(y) * kWidthPx;
        for (int x = 0; x < kWidthPx; ++x) {
            *out++ = static_cast<unsigned char>(qRed(line[x]));
            *out++ = static_cast<unsigned char>(qGreen(line[x]));
            *out++ = static_cast<unsigned char>(qBlue(line[x]));
            *out++ = 255;
        }
    }

    const LiqPtr<liq_attr> attr(liq_attr_create());
    // Speed 7 of 1..10 comes within a few tenths of a decibel of the
    // slowest setting's fidelity on photos at a third of its time; from 8 on
    // the palette is no longer refined and photos lose about 2 dB.
    if (!attr || liq_set_max_colors(attr.get(), max_colors) != LIQ_OK ||
        liq_set_speed(attr.get(), 7) != LIQ_OK) {
        throw LogoError("cannot reduce the colours: libimagequant refused the settings");
    }
    const LiqPtr<liq_image> image(
        liq_image_create_rgba(attr.get(), rgba.data(), kWidthPx, rows, 0));
    liq_result* raw_result = nullptr;
    if (!image || liq_image_quantize(image.get(), attr.get(), &raw_result) != LIQ_OK) {
        throw LogoError("cannot reduce the colours: libimagequant failed");
    }
    const LiqPtr<liq_result> result(raw_result);
    liq_set_dithering_level(result.get(), dither_level);
    if (liq_write_remapped_image(result.get(), image.get(), reduced.indices.data(),
                                 static_cast<std::size_t>(kWidthPx) * rows) != LIQ_OK) {
        throw LogoError("cannot reduce the colours: libimagequant failed");
    }
    const liq_palette* palette = liq_get_palette(result.get());
    const int used = static_cast<int>(std::min<unsigned>(palette->count, max_colors));
    for (int i = 0; i < used; ++i) {
        reduced.palette[static_cast<std::size_t>(i)] = {
            palette->entries[i].r, palette->entries[i].g, palette->entries[i].b};
    }
    return used;
}

// The darkest of the first `used` entries goes to entry 0, which Windows 95
// also paints the border around the picture with.
void MoveDarkestToEntryZero(IndexedPicture& reduced, int used) {
    std::size_t darkest = 0;
    for (std::size_t i = 1; i < static_cast<std::size_t>(used); ++i) {
        if (Luma(reduced.palette[i]) < Luma(reduced.palette[darkest])) {
            darkest = i;
        }
    }
    if (darkest != 0) {
        std::swap(reduced.palette[0], reduced.palette[darkest]);
        const auto from = static_cast<std::uint8_t>(darkest);
        for (std::uint8_t& index : reduced.indices) {
            index = index == 0 ? from : index == from ? 0 : index;
        }
    }
}

}  // namespace

QImage LoadPicture(const QString& path) {
    const std::string name = QuotedName(path);
    const QFileInfo info(path);
    if (!info.exists()) {
        throw LogoError("cannot read " + name + ": no such file");
    }
    if (info.isDir()) {
        throw LogoError("cannot read " + name + ": it is a folder, not a picture");
    }
    if (!info.isFile()) {
        throw LogoError("cannot read " + name + ": not a regular file");
    }
    if (info.size() == 0) {
        throw LogoError("cannot read " + name + ": the file is empty");
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw LogoError("cannot read " + name + ": " + OneLine(file.errorString()));
    }
    QImageReader::setAllocationLimit(kDecodeLimitMib);
    // The format is told by the content alone, whatever the name says.
    QImageReader reader(&file);
    reader.setAutoTransform(true);
    if (!reader.canRead()) {
        throw LogoError("cannot read " + name +
                        ": not a picture in a format this program reads (PNG, JPEG, GIF, "
                        "BMP, WebP and the others Qt reads)");
    }
    const QSize size = reader.size();
    if (size.isValid() &&
        static_cast<std::int64_t>(size.width()) * size.height() > kMaxInputPixels) {
        throw LogoError("cannot read " + name + ": it is " + std::to_string(size.width()) + " by " +
                        std::to_string(size.height()) +
                        " pixels, more than the 100 megapixels this program reads");
    }
    QImage picture;
    try {
        const ScopedQuietStderr quiet;
        picture = reader.read();
    } catch (const std::bad_alloc&) {
        throw LogoError("cannot read " + name + ": not enough memory to decode it");
    }
    if (picture.isNull()) {
        throw LogoError("cannot read " + name + ": " + OneLine(reader.errorString()));
    }
    return picture;
}

QImage ResampleToBootShape(QImage picture, FitMode fit_mode) {
    QImage source = std::move(picture).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int width_px = source.width();
    const int height_px = source.height();
    // Shapes are compared as the screen shows them; a stored boot picture
    // pixel is 5/3 as wide as it is tall.
    const double aspect = static_cast<double>(width_px) / height_px;
    QRect crop = source.rect();
    int target_width_px = kWidthPx;
    int target_height_px = kHeightPx;
    switch (fit_mode) {
        case FitMode::kFit:
            if (aspect > kScreenAspect) {
                target_height_px = std::min(kHeightPx, Rounded(kHeightPx * kScreenAspect / aspect));
            } else {
                target_width_px = std::min(kWidthPx, Rounded(kWidthPx * aspect / kScreenAspect));
            }
            break;
        case FitMode::kFill:
            if (aspect > kScreenAspect) {
                const int crop_width_px = std::min(width_px, Rounded(height_px * kScreenAspect));
                crop = QRect((width_px - crop_width_px) / 2, 0, crop_width_px, height_px);
            } else {
                const int crop_height_px = std::min(height_px, Rounded(width_px / kScreenAspect));
                crop = QRect(0, (height_px - crop_height_px) / 2, width_px, crop_height_px);
            }
            break;
        case FitMode::kStretch:
            break;
    }
    if (crop != source.rect()) {
        source = source.copy(crop);
    }
    const QImage scaled = source.scaled(target_width_px, target_height_px, Qt::IgnoreAspectRatio,
                                        Qt::SmoothTransformation);
    QImage canvas(kWidthPx, kHeightPx, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(qRgb(0, 0, 0));
    const int left_px = (kWidthPx - target_width_px) / 2;
    const int top_px = (kHeightPx - target_height_px) / 2;
    for (int y = 0; y < target_height_px; ++y) {
        std::memcpy(canvas.scanLine(top_px + y) + 4 * left_px, scaled.constScanLine(y),
                    4 * static_cast<std::size_t>(target_width_px));
    }
    return canvas;
}

IndexedPicture ReduceColors(const QImage& boot_shaped, const ConvertOptions& options) {
    const QImage source = boot_shaped.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (source.width() != kWidthPx || source.height() != kHeightPx) {
        throw LogoError("the picture to reduce is not 320 by 400 pixels");
    }
    if (options.animated_band_rows < 0 || options.animated_band_rows > kHeightPx ||
        (options.animated_band_rows > 0 && options.animated_colors == 0)) {
        throw LogoError("an animated band needs 1 to 400 rows and colours to cycle");
    }
    const int picture_colors = boot_picture::kBootPictureColors - options.animated_colors;
    IndexedPicture reduced;
    reduced.indices.assign(static_cast<std::size_t>(kWidthPx) * kHeightPx, 0);
    // The band's rows are painted over: their colours would only take
    // palette entries from the rest of the picture.
    const int picture_rows = kHeightPx - options.animated_band_rows;
    const int used = picture_rows == 0 ? 0
                                       : Quantize(source, picture_rows, picture_colors,
                                                  options.dither_level, reduced);
    MoveDarkestToEntryZero(reduced, used);
    if (options.animated_colors > 0) {
        reduced.first_animated_index = static_cast<std::uint32_t>(picture_colors);
        for (int i = 0; i < options.animated_colors; ++i) {
            reduced.palette[static_cast<std::size_t>(picture_colors + i)] =
                HueAt(static_cast<double>(i) / options.animated_colors);
        }
    }
    if (options.animated_band_rows > 0) {
        PaintAnimatedBand(reduced, options.animated_band_rows);
    }
    return reduced;
}

std::string ConvertToBootPicture(const QString& input_path, const ConvertOptions& options) {
    QImage boot_shaped = ResampleToBootShape(LoadPicture(input_path), options.fit_mode);
    return boot_picture::EncodeBootPicture(ReduceColors(boot_shaped, options));
}

void WriteWholeOrNothing(const QString& path, const std::string& bytes) {
    const auto fail = [&](const QString& reason) {
        throw LogoError("cannot write " + QuotedName(path) + ": " + OneLine(reason));
    };
    if (QFileInfo(path).isDir()) {
        fail("it is a folder");
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        fail(file.errorString());
    }
    const auto size = static_cast<qint64>(bytes.size());
    if (file.write(bytes.data(), size) != size) {
        const QString reason = file.errorString();
        file.cancelWriting();
        fail(reason);
    }
    if (!file.commit()) {
        fail(file.errorString());
    }
}

}  // namespace logo
