// SPDX-License-Identifier: GPL-3.0-or-later
#include "timer.h"

#include <QTimerEvent>
#include <exception>

#include "application.h"
#include "platform/exceptions.h"

namespace shell {

TTimer::TTimer(QObject* owner) : QObject(owner) {}

void TTimer::SetEnabled(bool enabled) {
    enabled_ = enabled;
    Restart();
}

void TTimer::SetInterval(int interval_ms) {
    interval_ms_ = interval_ms;
    Restart();
}

void TTimer::Restart() {
    if (timer_id_ != 0) {
        killTimer(timer_id_);
        timer_id_ = 0;
    }
    if (!enabled_ || interval_ms_ <= 0) {
        return;
    }
    // A precise timer: the coarse default may drift by 5%, which would move
    // the fifth tick by a quarter of a second.
    timer_id_ = startTimer(interval_ms_, Qt::PreciseTimer);
    if (timer_id_ == 0) {
        enabled_ = false;
        throw platform::EOutOfResources("Not enough timers available");
    }
}

void TTimer::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_id_ || !OnTimer) {
        return;
    }
    try {
        OnTimer(this);
    } catch (...) {
        HandleEventException(std::current_exception());
    }
}

}  // namespace shell
