#include "shell/run_program.h"

#include <QApplication>
#include <QFont>
#include <csignal>

#include "application.h"
#include "tessary_form.h"

namespace shell {

int RunProgram(int argc, char** argv) {
    // A file size limit should reach the copy as a write error it can report,
    // not end the process.
    std::signal(SIGXFSZ, SIG_IGN);

    QApplication qt_application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tessary"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tessary"));
    // The layout was measured in MS Sans Serif, which Linux desktops rarely
    // have; these keep its proportions closest at 8 points.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Microsoft Sans Serif"),
                                QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                QStringLiteral("DejaVu Sans")});

    TApplication application;
    application.SetTitle("The Tessary V1.0");
    application.CreateForm<TTessary>();
    return application.Run();
}

}  // namespace shell
