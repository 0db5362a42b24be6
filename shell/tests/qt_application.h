// SPDX-License-Identifier: GPL-3.0-or-later
// One QApplication for the whole test program, made on first use.
#pragma once

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

namespace shell_test {

inline QApplication& QtApplication() {
    static int argc = 1;
    static char name[] = "shell_test";
    static char* argv[] = {name, nullptr};
    static QApplication application(argc, argv);
    return application;
}

// A first base for fixtures whose members are widgets.
struct WithQtApplication {
    WithQtApplication() { QtApplication(); }
};

// True when a quit request is waiting in the message loop. Runs the
// application's own loop (a local one would not do: once a quit has been
// taken, local loops end at once until the application's loop runs again)
// with a sentinel that ends it otherwise. The sentinel is posted from inside
// the first round of events, so it comes one round after any request already
// waiting: Qt delivers events posted during delivery in the next round.
inline bool QuitRequestPosted() {
    constexpr int kNoQuit = 7;
    QObject sentinel;
    QMetaObject::invokeMethod(
        &sentinel,
        [&sentinel] {
            QMetaObject::invokeMethod(
                &sentinel, [] { QCoreApplication::exit(kNoQuit); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return QCoreApplication::exec() != kNoQuit;
}

}  // namespace shell_test
