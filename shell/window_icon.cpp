// SPDX-License-Identifier: GPL-3.0-or-later
#include "window_icon.h"

#include <png.h>

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QSysInfo>

// The icons are compiled into this static library, which Qt cannot find on
// its own.
static void InitShellResources() {
    Q_INIT_RESOURCE(shell);
}

namespace shell {
namespace {

QImage DecodePng(const QString& resource) {
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = file.readAll();
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.constData(),
                                         static_cast<png_size_t>(bytes.size())) == 0) {
        return {};
    }
    // Byte order B, G, R, A is QImage's ARGB32 on a little-endian machine, and
    // A, R, G, B on a big-endian one.
    image.format =
        QSysInfo::ByteOrder == QSysInfo::LittleEndian ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
    QImage decoded(static_cast<int>(image.width), static_cast<int>(image.height),
                   QImage::Format_ARGB32);
    if (decoded.isNull() ||
        png_image_finish_read(&image, nullptr, decoded.bits(),
                              static_cast<png_int_32>(decoded.bytesPerLine()), nullptr) == 0) {
        png_image_free(&image);
        return {};
    }
    return decoded;
}

}  // namespace

QIcon WindowIcon() {
    InitShellResources();
    QIcon icon;
    for (const char* resource : {":/tessary/icon-32.png", ":/tessary/icon-16.png"}) {
        if (const QImage image = DecodePng(QString::fromLatin1(resource)); !image.isNull()) {
            icon.addPixmap(QPixmap::fromImage(image));
        }
    }
    return icon;
}

}  // namespace shell
