#include "shell/run_program.h"

#include <QApplication>
#include <csignal>

#include "application.h"
#include "platform/mci.h"
#include "tessary_form.h"

namespace shell {

int RunProgram(int argc, char** argv) {
    // A file size limit should reach the copy as a write error it can report,
    // not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // While Qt starts: the tune step then finds the synthesizer ready.
    platform::PrepareSequencer();

    QApplication qt_application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tessary"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tessary"));
    TApplication application;
    application.SetTitle("The Tessary V1.0");
    application.CreateForm<TTessary>();
    return application.Run();
}

}  // namespace shell
