// SPDX-License-Identifier: GPL-3.0-or-later
// Qt's messages kept off the standard error while a scope lasts. Qt's image
// readers report what they dislike in a file as warnings ("libpng error:
// Read Error"), and its start without a display warns of what only a
// display would need; the program says what matters once, in its own line.
#pragma once

#include <QtGlobal>

namespace logo {

class ScopedQuietQt {
public:
    ScopedQuietQt() : previous_(qInstallMessageHandler(Drop)) {}
    ~ScopedQuietQt() { qInstallMessageHandler(previous_); }
    ScopedQuietQt(const ScopedQuietQt&) = delete;
    ScopedQuietQt& operator=(const ScopedQuietQt&) = delete;

private:
    static void Drop(QtMsgType, const QMessageLogContext&, const QString&) {}

    QtMessageHandler previous_;
};

}  // namespace logo
