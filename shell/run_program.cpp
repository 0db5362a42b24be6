#include "shell/run_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include "actions/actions.h"
#include "application.h"
#include "check/check.h"
#include "display.h"
#include "settings/places.h"
#include "shell/command_line.h"
#include "tessary_form.h"

namespace shell {
namespace {

constexpr int kExitNoDisplay = 1;
constexpr int kExitUsage = 2;

// Writes what it can: a closed or broken stream loses the text, never the
// program.
void WriteText(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// A standard stream the caller closed would hand its number to the next
// file opened, and a message meant for stderr would land in that file (a new
// LOGO.SYS, say). Each closed one is opened on /dev/null instead.
void KeepStandardStreamsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = open("/dev/null", O_RDWR);
            if (opened > 2) {
                close(opened);  // lower numbers are taken: this one was filled meanwhile
            }
        }
    }
}

// Qt reports a platform it cannot open with a few lines of its own and then
// aborts, leaving a core dump. While the application object is being made,
// messages are held back; a fatal one is replaced by the program's one line
// and a plain exit.
struct StartMessages {
    static inline std::string no_display_line;
    static inline std::string held;
    static inline QtMessageHandler previous = nullptr;

    static void Hold(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (type == QtFatalMsg) {
            WriteText(STDERR_FILENO, no_display_line + "\n");
            _exit(kExitNoDisplay);  // nothing has been changed yet: nothing to finish
        }
        const QString line = qFormatLogMessage(type, context, message);
        held += line.toStdString() + "\n";
    }

    static void Begin(std::string line) {
        no_display_line = std::move(line);
        held.clear();
        previous = qInstallMessageHandler(Hold);
    }

    // The application object is made: what Qt said on the way is passed on.
    static void End() {
        qInstallMessageHandler(previous);
        WriteText(STDERR_FILENO, held);
        held.clear();
    }
};

// A missing start folder is still the one the program runs in: it finds
// nothing there, and says so in its window as it would anyway.
void EnterStartFolderSayingIfMissing() {
    const actions::StartFolderEntry entry = actions::EnterStartFolder();
    if (entry == actions::StartFolderEntry::kEntered) {
        return;
    }
    // A folder on a drive that cannot be used is not known to be missing:
    // only its drive is (a refused disk image has said why already).
    WriteText(STDERR_FILENO, "tessary: the start folder " +
                                 settings::NamedStartFolder().value_or("") + " (" +
                                 settings::kStartFolderVariable + ") " +
                                 (entry == actions::StartFolderEntry::kMissing
                                      ? "does not exist\n"
                                      : "cannot be entered: its drive cannot be used\n"));
}

}  // namespace

int RunProgram(int argc, char** argv) {
    KeepStandardStreamsOpen();
    // A reader that went away must not end the program at its next message.
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit should reach the copy as a write error it can report,
    // not end the process.
    std::signal(SIGXFSZ, SIG_IGN);

    const CommandLine command = ParseCommandLine(argc, argv);
    switch (command.action) {
        case CommandAction::kHelp:
            WriteText(STDOUT_FILENO, HelpText());
            return 0;
        case CommandAction::kVersion:
            WriteText(STDOUT_FILENO, VersionText());
            return 0;
        case CommandAction::kUsageError:
            WriteText(STDERR_FILENO, UsageErrorText(command.unknown_option));
            return kExitUsage;
        case CommandAction::kCheck: {
            EnterStartFolderSayingIfMissing();  // the run's own start, so the check looks where it
                                                // would
            const check::Report report = check::CheckRun();
            WriteText(STDOUT_FILENO, check::FormatReport(report));
            return check::ExitStatus(report);
        }
        case CommandAction::kRun:
            break;
    }

    const DisplayEnvironment display = ReadDisplayEnvironment();
    if (const auto line = MissingDisplayLine(display)) {
        WriteText(STDERR_FILENO, *line + "\n");
        return kExitNoDisplay;
    }
    EnterStartFolderSayingIfMissing();
    // While Qt starts: the tune step then finds the synthesizer ready. After
    // the start folder, where it looks for a tune the step could pick.
    actions::PrepareTune();

    // Qt sees the program's name only: its own options (-platform and the
    // like) are not the program's, and the arguments were refused above.
    char fallback_name[] = "tessary";
    int qt_argc = 1;
    char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name, nullptr};
    StartMessages::Begin(NoDisplayLine(display));
    QApplication qt_application(qt_argc, qt_argv);
    StartMessages::End();
    QApplication::setApplicationName(QStringLiteral("tessary"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tessary"));
    TApplication application;
    application.SetTitle("The Tessary V1.0");
    application.CreateForm<TTessary>();
    return application.Run();
}

}  // namespace shell
