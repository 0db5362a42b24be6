#include "shell/run_program.h"

#include <QApplication>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "application.h"
#include "platform/dos_path.h"
#include "tessary_form.h"

namespace shell {
namespace {

// TESSARY_START_IN names the folder the program starts in, as the "Start in"
// field of a Windows shortcut does; the pictures and tunes are picked there.
// Without it, the host working directory is that folder.
void EnterStartFolder() {
    const char* start_in = std::getenv("TESSARY_START_IN");
    if (start_in == nullptr || *start_in == '\0') {
        platform::ForgetCurrentDirectory();
        return;
    }
    // A missing folder is still the one the program runs in: it finds
    // nothing there, and says so in its window as it would anyway.
    if (!platform::SetCurrentDirectoryA(start_in)) {
        std::cerr << "tessary: the start folder " << start_in
                  << " (TESSARY_START_IN) does not exist\n";
    }
}

}  // namespace

int RunProgram(int argc, char** argv) {
    // A file size limit should reach the copy as a write error it can report,
    // not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    EnterStartFolder();

    QApplication qt_application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tessary"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tessary"));
    TApplication application;
    application.SetTitle("The Tessary V1.0");
    application.CreateForm<TTessary>();
    return application.Run();
}

}  // namespace shell
