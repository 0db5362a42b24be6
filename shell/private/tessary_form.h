// The status window.
#pragma once

#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "timer.h"

namespace Ui {
class TTessary;
}

namespace shell {

class TTessary : public QWidget {
    Q_OBJECT

public:
    // The tick on which the window minimises, and the tick on which the
    // program ends whatever the settings say.
    static constexpr std::int32_t kMinimiseTick = 5;
    static constexpr std::int32_t kTickCap = 301;

    explicit TTessary(QWidget* parent = nullptr);
    ~TTessary() override;

    // The start-up handler: reads the settings, runs the picture and tune
    // steps, and starts the tick timer. An exception ends it where it is
    // raised; the caller shows it.
    void FormCreate(QObject* Sender);

    // The tick handler: counts, minimises at kMinimiseTick, and posts a quit
    // request when the count equals SecondsLimit or kTickCap.
    void Timer1Timer(QObject* Sender);

    // Components, in the stored layout's order (the labels are owned by the
    // window, the timer by the form).
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    TTimer* Timer1;
    QLabel* Label6;
    QLabel* Label7;
    QLabel* Label8;
    QLabel* Label5;

    // State the handlers share for the life of the program.
    std::string MainDir;
    std::int32_t SecondsLimit = 0;
    std::int32_t TickCount = 0;

private:
    std::unique_ptr<Ui::TTessary> ui_;
};

// Asks the message loop to end with `exit_code` once the current event has
// been handled.
void PostQuitMessage(int exit_code);

// Rewrites a status line; the label keeps its place and fits its width to
// the new text.
void SetStatusLine(QLabel* label, const std::string& text);

}  // namespace shell
