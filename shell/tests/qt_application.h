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

// True when a quit request is waiting in the message loop: runs one loop
// pass that either takes the request or ends by itself.
inline bool QuitRequestPosted() {
    constexpr int kNoQuit = 7;
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&loop] { loop.exit(kNoQuit); });
    return loop.exec() != kNoQuit;
}

}  // namespace shell_test
