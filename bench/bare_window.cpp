// The least a Qt program must do to put a window of the status window's size
// on the screen: the peer the program's start-up is measured against.
//
// Usage: bare_window [LIFETIME_MS]   (default 1000; the window then closes)

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdlib>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const int lifetime_ms = argc > 1 ? std::atoi(argv[1]) : 1000;

    // The size the status window's layout gives it.
    constexpr int kWidthPx = 329;
    constexpr int kHeightPx = 183;
    QWidget window;
    window.resize(kWidthPx, kHeightPx);
    window.setWindowTitle(QStringLiteral("bare window"));
    window.show();

    QTimer::singleShot(lifetime_ms, &application, &QCoreApplication::quit);
    return QApplication::exec();
}
