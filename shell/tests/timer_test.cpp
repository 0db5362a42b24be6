// SPDX-License-Identifier: GPL-3.0-or-later
#include "timer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <thread>

#include "platform/exceptions.h"
#include "qt_application.h"

namespace {

TEST(TimerTest, StartsDisabledWithOneSecondInterval) {
    shell_test::QtApplication();
    shell::TTimer timer(nullptr);
    EXPECT_FALSE(timer.Enabled());
    EXPECT_EQ(timer.Interval(), 1000);
}

TEST(TimerTest, TicksOnlyWhileEnabled) {
    shell_test::QtApplication();
    shell::TTimer timer(nullptr);
    int ticks = 0;
    QObject* sender = nullptr;
    timer.OnTimer = [&](QObject* s) {
        sender = s;
        if (++ticks == 3) {
            timer.SetEnabled(false);
        }
    };
    timer.SetInterval(10);
    timer.SetEnabled(true);
    QElapsedTimer waited;
    waited.start();
    while (ticks < 3 && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    // Give a disabled timer the chance to tick again, which it must not take.
    QTimer::singleShot(50, [] {});
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(sender, &timer);
}

TEST(TimerTest, RefusedTimerRaisesNotEnoughTimers) {
    shell_test::QtApplication();
    // Qt refuses timers on a thread that has no event dispatcher, a real
    // refusal of the system's timer service.
    std::string message;
    std::thread worker([&message] {
        shell::TTimer timer(nullptr);
        try {
            timer.SetEnabled(true);
        } catch (const platform::EOutOfResources& e) {
            message = e.what();
        }
        EXPECT_FALSE(timer.Enabled());
    });
    worker.join();
    EXPECT_EQ(message, "Not enough timers available");
}

}  // namespace
