#include "tessary_form.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QScreen>

#include "actions/actions.h"
#include "platform/random.h"
#include "settings/settings.h"
#include "ui_tessary_form.h"

// The icons are compiled into this static library, which Qt cannot find on
// its own.
static void InitShellResources() {
    Q_INIT_RESOURCE(shell);
}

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

}  // namespace

TTessary::TTessary(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::TTessary>()) {
    InitShellResources();
    SubstituteLayoutFont();
    ui_->setupUi(this);
    Label1 = ui_->Label1;
    Label2 = ui_->Label2;
    Label3 = ui_->Label3;
    Label4 = ui_->Label4;
    Label6 = ui_->Label6;
    Label7 = ui_->Label7;
    Label8 = ui_->Label8;
    Label5 = ui_->Label5;
    // Not enabled until the start-up handler has done its work; the interval
    // is the timer's default of 1000 ms.
    Timer1 = new TTimer(this);
    Timer1->OnTimer = [this](QObject* sender) { Timer1Timer(sender); };

    QIcon icon;
    icon.addFile(QStringLiteral(":/tessary/icon-32.png"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/tessary/icon-16.png"), QSize(16, 16));
    setWindowIcon(icon);

    // Each label fits its text, as the layout's fixed widths were measured for
    // a font we may not have.
    for (QLabel* label : {Label1, Label2, Label3, Label4, Label6, Label7, Label8, Label5}) {
        label->adjustSize();
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move(available.center() - QPoint(width() / 2, height() / 2));
    }
}

TTessary::~TTessary() = default;

void TTessary::FormCreate(QObject* /*Sender*/) {
    platform::Randomize();
    MainDir = settings::ReadMainPath();
    const std::string SettingsFile = settings::SettingsFileIn(MainDir);

    if (const std::int32_t num_pics = settings::ReadNumber("NumPics", SettingsFile, 0);
        num_pics != 0) {
        SetStatusLine(Label1, actions::ReplaceBootScreen(num_pics));
    }
    if (const std::int32_t num_midis = settings::ReadNumber("NumMidis", SettingsFile, 0);
        num_midis != 0) {
        if (const auto status = actions::PlayTune(num_midis, MainDir)) {
            SetStatusLine(Label2, *status);
        }
    }
    SecondsLimit = settings::ReadNumber("NumSeconds", SettingsFile, 3);
    TickCount = 0;
    Timer1->SetEnabled(true);
}

void TTessary::Timer1Timer(QObject* /*Sender*/) {
    ++TickCount;
    if (TickCount == kMinimiseTick) {
        setWindowState(windowState() | Qt::WindowMinimized);
    }
    // Equality, not "at least": a limit of 0, a negative one or one past the
    // cap is only ended by the cap. The timer stays enabled, as the request
    // is posted, not acted on here.
    if (TickCount == SecondsLimit || TickCount == kTickCap) {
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
