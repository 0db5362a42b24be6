// SPDX-License-Identifier: GPL-3.0-or-later
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <string>

#include "logo/logo.h"
#include "names.h"
#include "preview.h"

namespace logo {
namespace {

// The 4:3 screen at the VGA's 640 pixels across, in square pixels: the
// size the preview window opens at.
constexpr QSize kFrameSize(640, 480);

// Pads the step with zeros to three digits, so step 7 gives frame-007.png and names sort in
// playing order. RemoveFramesFrom matches this same pattern, so the two must change together.
QString FrameName(int step) {
    return QStringLiteral("frame-%1.png").arg(step, 3, 10, QLatin1Char('0'));
}

// Encodes in memory, so that WriteWholeOrNothing gets the complete bytes and a failed encoding
// leaves the file on disk untouched.
std::string Png(const QImage& frame) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!frame.save(&buffer, "PNG")) {
        throw LogoError("cannot make a PNG of a frame");
    }
    return bytes.toStdString();
}

// Frames from an earlier run of a picture with a longer cycle would pass for
// this one's.
void RemoveFramesFrom(QDir& dir, int first_stale_step) {
    static const QRegularExpression kFrameName(QStringLiteral("^frame-([0-9]{3})\\.png$"));
    // The list is taken before the loop starts, so removing files does not disturb it.
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        // Names outside the pattern are left alone. With a cycle of 20 steps, frame-019.png stays
        // and frame-020.png goes.
        const QRegularExpressionMatch match = kFrameName.match(name);
        if (match.hasMatch() && match.captured(1).toInt() >= first_stale_step &&
            !dir.remove(name)) {
            throw LogoError("cannot remove the old frame " +
                            QuotedName(dir.filePath(name).toStdString()));
        }
    }
}

}  // namespace

void WritePreviewFrames(const QString& dir, const std::string& file) {
    PreviewScreen screen(LoadPreviewPicture(file));
    // Without a picture there is nothing to draw, and the description serves as the reason; this
    // comes before the folder is made, so a bad input leaves none behind.
    if (!screen.shown().picture) {
        throw LogoError("no preview of " + QuotedName(file) + ": " +
                        OneLine(screen.shown().description));
    }
    const QFileInfo dir_info(dir);
    if (dir_info.exists() && !dir_info.isDir()) {
        throw LogoError("cannot write frames to " + QuotedName(dir) + ": it is not a folder");
    }
    // mkpath also makes missing parents and succeeds when the folder is already there.
    if (!QDir().mkpath(dir)) {
        throw LogoError("cannot write frames to " + QuotedName(dir) + ": cannot make the folder");
    }
    QDir frames_dir(dir);
    const int steps = screen.StepsPerCycle();
    for (int step = 0; step < steps; ++step) {
        WriteWholeOrNothing(frames_dir.filePath(FrameName(step)),
                            Png(screen.Frame(static_cast<std::uint64_t>(step), kFrameSize)));
    }
    // Runs last: if writing a frame throws, the older frames past this cycle are still there.
    RemoveFramesFrom(frames_dir, steps);
}

}  // namespace logo
