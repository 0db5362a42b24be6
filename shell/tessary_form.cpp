// SPDX-License-Identifier: GPL-3.0-or-later
#include "tessary_form.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QScreen>
#include <exception>
#include <utility>
#include <vector>

#include "settings/rules.h"
#include "ui_tessary_form.h"
#include "window_icon.h"

namespace shell {
namespace {

// The layout was measured in MS Sans Serif, which Linux desktops rarely have.
// At 8 points Liberation Sans (and its twin Arimo) sets the labels within 2%
// of their original widths, DejaVu Sans Condensed within 4%.
void SubstituteLayoutFont() {
    static const bool substituted = [] {
        QFont::insertSubstitutions(
            QStringLiteral("MS Sans Serif"),
            {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
             QStringLiteral("Arimo"), QStringLiteral("DejaVu Sans Condensed")});
        return true;
    }();
    (void)substituted;
}

// The layout's font named by the family it is drawn in. Asked for a family
// that is not installed, Qt has fontconfig rank every installed font by its
// likeness to it before it turns to the substitutes: the first installed
// substitute, named outright, is the font Qt would have come to.
void NameInstalledLayoutFamily(QWidget& form) {
    QFont layout_font = form.font();
    const QString family = layout_font.family();
    if (QFontDatabase::hasFamily(family)) {
        return;
    }
    for (const QString& substitute : QFont::substitutes(family)) {
        if (QFontDatabase::hasFamily(substitute)) {
            layout_font.setFamily(substitute);
            form.setFont(layout_font);
            return;
        }
    }
}

}  // namespace

TTessary::TTessary(std::vector<std::string> command_to_start,
                   std::future<StartUpOutcome> done_ahead, QWidget* parent)
    : QWidget(parent),
      command_to_start_(std::move(command_to_start)),
      done_ahead_(std::move(done_ahead)),
      ui_(std::make_unique<Ui::TTessary>()) {
    SubstituteLayoutFont();
    ui_->setupUi(this);
    NameInstalledLayoutFamily(*this);
    picture_status_ = ui_->Label1;
    tune_status_ = ui_->Label2;
    settings_hint_ = ui_->Label3;
    settings_hint_continued_ = ui_->Label4;
    credits_ = ui_->Label6;
    program_name_ = ui_->Label7;
    email_line_ = ui_->Label8;
    web_line_ = ui_->Label5;
    // Not enabled until the start-up handler has done its work; the interval
    // is the timer's default of 1000 ms.
    tick_timer_ = new TTimer(this);
    tick_timer_->setObjectName(QStringLiteral("Timer1"));
    tick_timer_->OnTimer = [this](QObject* sender) { Timer1Timer(sender); };

    // Not in the stored layout: Qt's loading of it there costs the window's
    // start more than this (see window_icon.h).
    setWindowIcon(WindowIcon());

    // Each label fits its text, as the layout's fixed widths were measured for
    // a font we may not have.
    for (QLabel* label : {picture_status_, tune_status_, settings_hint_, settings_hint_continued_,
                          credits_, program_name_, email_line_, web_line_}) {
        label->adjustSize();
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move(available.center() - QPoint(width() / 2, height() / 2));
    }
}

TTessary::~TTessary() = default;

void TTessary::FormCreate(QObject* /*Sender*/) {
    StartUpOutcome outcome =
        done_ahead_.valid() ? done_ahead_.get() : DoStartUpWork(command_to_start_);
    MainDir = outcome.main_dir;
    if (outcome.picture_status) {
        SetStatusLine(picture_status_, *outcome.picture_status);
    }
    if (outcome.tune_status) {
        SetStatusLine(tune_status_, *outcome.tune_status);
    }
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    SecondsLimit = outcome.seconds_limit;
    TickCount = 0;
    tick_timer_->SetEnabled(true);
}

void TTessary::Timer1Timer(QObject* /*Sender*/) {
    ++TickCount;
    if (TickCount == kMinimiseTick) {
        setWindowState(windowState() | Qt::WindowMinimized);
    }
    // The request is posted, not acted on here, and the timer stays enabled:
    // a tick that comes before the loop ends is past the ending tick and asks
    // nothing more.
    if (TickCount == settings::EndingTick(SecondsLimit)) {
        PostQuitMessage(0);
    }
}

void PostQuitMessage(int exit_code) {
    // Queued, so the tick handler returns first; exit() rather than quit(),
    // as it ends whatever loop is running, the way the message loop takes a
    // quit message.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [exit_code] { QCoreApplication::exit(exit_code); },
        Qt::QueuedConnection);
}

void SetStatusLine(QLabel* label, const std::string& text) {
    label->setText(QString::fromStdString(text));
    label->adjustSize();
}

}  // namespace shell
