// SPDX-License-Identifier: GPL-3.0-or-later
// A timer component: fires OnTimer on the GUI thread every `Interval` ms
// while enabled.
#pragma once

#include <QObject>
#include <functional>

namespace shell {

class TTimer : public QObject {
    Q_OBJECT

public:
    explicit TTimer(QObject* owner);

    // Enabling asks the system for a timer and throws EOutOfResources
    // ("Not enough timers available") when it refuses.
    void SetEnabled(bool enabled);
    bool Enabled() const { return enabled_; }

    void SetInterval(int interval_ms);
    int Interval() const { return interval_ms_; }

    // Exceptions from the handler go to the application object, never
    // further up into Qt.
    std::function<void(QObject* sender)> OnTimer;

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void Restart();

    bool enabled_ = false;
    int interval_ms_ = 1000;
    int timer_id_ = 0;
};

}  // namespace shell
