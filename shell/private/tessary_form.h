// SPDX-License-Identifier: GPL-3.0-or-later
// The status window.
#pragma once

#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "start_up_work.h"
#include "timer.h"

namespace Ui {
class TTessary;
}

namespace shell {

class TTessary : public QWidget {
    Q_OBJECT

public:
    // `command_to_start` is what follows "--" on the command line (the
    // emulator and its arguments), or nothing. `done_ahead` is the start-up
    // work when the run did it before the window was made: the start-up
    // handler then only shows its outcome.
    explicit TTessary(std::vector<std::string> command_to_start = {},
                      std::future<StartUpOutcome> done_ahead = {}, QWidget* parent = nullptr);
    ~TTessary() override;

    // The start-up handler: reads the settings, runs the picture and tune
    // steps (or takes what they did ahead of it), and starts the tick timer.
    // The command to start starts once the picture step is over, whatever its
    // outcome. An exception ends the handler where it is raised; the caller
    // shows it.
    void FormCreate(QObject* Sender);

    // The tick handler: counts, minimises at kMinimiseTick, and posts a quit
    // request on the tick settings::EndingTick gives for SecondsLimit.
    void Timer1Timer(QObject* Sender);

    // State the handlers share for the life of the program.
    std::string MainDir;
    std::int32_t SecondsLimit = 0;
    std::int32_t TickCount = 0;

private:
    // The tick on which the window minimises.
    static constexpr std::int32_t kMinimiseTick = 5;

    std::vector<std::string> command_to_start_;
    std::future<StartUpOutcome> done_ahead_;  // valid until taken

    std::unique_ptr<Ui::TTessary> ui_;

    // The components, in the stored layout's order, each with the name the
    // form designer gave it (its object name, which a screen reader and the
    // tests find it by). The labels are owned by the window, the timer by
    // the form.
    QLabel* picture_status_ = nullptr;           // Label1: what the picture step did
    QLabel* tune_status_ = nullptr;              // Label2: what the tune step did
    QLabel* settings_hint_ = nullptr;            // Label3: where the settings are, first half
    QLabel* settings_hint_continued_ = nullptr;  // Label4: and second half
    TTimer* tick_timer_ = nullptr;               // Timer1: one tick a second once enabled
    QLabel* credits_ = nullptr;                  // Label6: who wrote it, and when
    QLabel* program_name_ = nullptr;             // Label7: the program's full name
    QLabel* email_line_ = nullptr;               // Label8: "eMail : " and the address
    QLabel* web_line_ = nullptr;                 // Label5: "WWW   : " and the address
};

// Asks the message loop to end with `exit_code` once the current event has
// been handled.
void PostQuitMessage(int exit_code);

// Rewrites a status line; the label keeps its place and fits its width to
// the new text.
void SetStatusLine(QLabel* label, const std::string& text);

}  // namespace shell
