// SPDX-License-Identifier: GPL-3.0-or-later
// The least a Qt program must do to put a window of the status window's size
// on the screen: the peer the program's start-up is measured against. With
// --text the window also shows one line of text, which is what brings in the
// font machinery (fontconfig, FreeType, HarfBuzz) that any window with words
// in it pays for.
//
// Usage: bare_window [LIFETIME_MS] [--text]   (default 1000 ms; the window
//                                              then closes)

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    int lifetime_ms = 1000;
    bool with_text = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--text") {
            with_text = true;
        } else {
            lifetime_ms = std::atoi(argv[i]);
        }
    }

    // The size the status window's layout gives it.
    constexpr int kWidthPx = 329;
    constexpr int kHeightPx = 183;
    QWidget window;
    window.resize(kWidthPx, kHeightPx);
    window.setWindowTitle(QStringLiteral("bare window"));
    if (with_text) {
        auto* label = new QLabel(QStringLiteral("A single line of text"), &window);
        label->move(8, 8);
    }
    window.show();

    QTimer::singleShot(lifetime_ms, &application, &QCoreApplication::quit);
    return QApplication::exec();
}
