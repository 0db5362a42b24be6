// SPDX-License-Identifier: GPL-3.0-or-later
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "names.h"
#include "preview.h"

namespace logo {
namespace {

// The VGA's 640 pixels across, on a 4:3 screen: the size the window opens at.
constexpr QSize kInitialSize(640, 480);
constexpr int kExitFailure = 1;

// Qt event handlers must not let an exception through: what one throws ends
// the preview with the message on stderr and exit status 1.
void Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::bad_alloc&) {
        std::cerr << "tessary-logo: not enough memory\n";
        QCoreApplication::exit(kExitFailure);
    } catch (const std::exception& e) {
        std::cerr << "tessary-logo: " << OneLine(std::string(e.what())) << '\n';
        QCoreApplication::exit(kExitFailure);
    }
}

class PreviewWindow : public QRasterWindow {
public:
    PreviewWindow(const std::vector<std::string>& files, double steps_per_second) : files_(files) {
        resize(kInitialSize);
        if (steps_per_second > 0) {
            timer_.setTimerType(Qt::PreciseTimer);
            // A day at most between steps: any slower is still, and fits the timer.
            const double interval_ms = std::min(1000.0 / steps_per_second, 86'400'000.0);
            timer_.setInterval(static_cast<int>(std::lround(interval_ms)));
            QObject::connect(&timer_, &QTimer::timeout, [this] { Guarded([this] { Step(); }); });
        }
        ShowFile(0);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        Guarded([this] {
            QPainter painter(this);
            if (screen_) {
                // Drawn at the screen's own pixels, so that a high-density
                // screen gets no second, blurring stretch.
                const qreal ratio = devicePixelRatio();
                QImage frame = screen_->Frame(step_, (QSizeF(size()) * ratio).toSize());
                frame.setDevicePixelRatio(ratio);
                painter.drawImage(0, 0, frame);
            }
        });
    }

    void keyPressEvent(QKeyEvent* event) override {
        Guarded([this, event] {
            switch (event->key()) {
                case Qt::Key_Right:
                case Qt::Key_Space:
                    if (current_ + 1 < files_.size()) {
                        ShowFile(current_ + 1);
                    }
                    break;
                case Qt::Key_Left:
                    if (current_ > 0) {
                        ShowFile(current_ - 1);
                    }
                    break;
                case Qt::Key_Escape:
                case Qt::Key_Q:
                    close();
                    break;
                default:
                    QRasterWindow::keyPressEvent(event);
                    break;
            }
        });
    }

private:
    // Each file starts from the palette as stored, as each boot does.
    void ShowFile(std::size_t index) {
        current_ = index;
        step_ = 0;
        screen_.reset();  // one picture in memory at a time
        screen_.emplace(LoadPreviewPicture(files_[index]));
        QString title = QFileInfo(QString::fromStdString(files_[index])).fileName();
        if (files_.size() > 1) {
            title += QStringLiteral(" (%1 of %2)").arg(index + 1).arg(files_.size());
        }
        setTitle(title + QStringLiteral(" - tessary-logo"));
        if (timer_.interval() > 0 && screen_->StepsPerCycle() > 1) {
            timer_.start();
        } else {
            timer_.stop();
        }
        update();
    }

    void Step() {
        step_ = (step_ + 1) % static_cast<std::uint64_t>(screen_->StepsPerCycle());
        update();
    }

    std::vector<std::string> files_;
    std::size_t current_ = 0;
    std::optional<PreviewScreen> screen_;
    std::uint64_t step_ = 0;
    QTimer timer_;
};

}  // namespace

int RunPreviewWindow(const std::vector<std::string>& files, double steps_per_second) {
    PreviewWindow window(files, steps_per_second);
    window.show();
    return QGuiApplication::exec();
}

}  // namespace logo
