// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/run_program.h"

#include <unistd.h>

#include <QApplication>
#include <cerrno>
#include <csignal>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "actions/command.h"
#include "application.h"
#include "check/check.h"
#include "display.h"
#include "font_warm_up.h"
#include "platform/dos_path.h"
#include "settings/places.h"
#include "shell/command_line.h"
#include "shell/exit_deadline.h"
#include "shell/start_and_end.h"
#include "standard_streams.h"
#include "start_up_work.h"
#include "tessary_form.h"

namespace shell {
namespace {

constexpr int kExitNoDisplay = 1;
constexpr int kExitUsage = 2;
// A command that cannot run in the program's place, as env and nice say it.
constexpr int kExitCommandNotRun = 126;
constexpr int kExitCommandNotFound = 127;

// For a run that cannot show its window, once it has said so: the command
// after "--", when there is one, runs in the program's place, so that the
// emulator starts all the same. Returns only when there is none, or it
// cannot run, with the exit status to end with.
int RunCommandInsteadOfTheRun(const std::vector<std::string>& command) {
    if (command.empty()) {
        return kExitNoDisplay;
    }
    const int error = actions::RunCommandInstead(command);
    WriteText(STDERR_FILENO, CannotStartText(command.front(), error));
    return error == ENOENT ? kExitCommandNotFound : kExitCommandNotRun;
}

// For a run whose display did not open after all, once the start-up work was
// done ahead of Qt: the picture may have changed, the tune be playing and the
// command be running. It ends as a run whose window has gone: the tune's
// thread is done first, so that nothing it opens outlives what follows; then
// the sound, the disk images and their helpers are let go of, and the
// process waits for the command and ends with its status, or with 1 when
// none was started. Bounded as the end of any run is.
[[noreturn]] void EndAfterWorkDoneAhead(std::future<StartUpOutcome>& done_ahead) noexcept {
    EndProcessWithin(kTeardownBudget, kExitNoDisplay);
    if (done_ahead.valid()) {
        done_ahead.wait();
    }
    platform::ReleaseDrives();
    EndRun();
    _exit(kExitNoDisplay);
}

// Qt reports a platform it cannot open with a few lines of its own and then
// aborts, leaving a core dump. While the application object is being made,
// messages are held back; a fatal one is replaced by the program's one line
// and a plain exit (or the command, in the program's place), or, when the
// start-up work was done already, the end of a run.
struct StartMessages {
    static inline std::string no_display_line;
    static inline std::vector<std::string> command;
    static inline std::future<StartUpOutcome>* done_ahead = nullptr;
    static inline std::string held;
    static inline QtMessageHandler previous = nullptr;

    static void Hold(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (type == QtFatalMsg) {
            WriteText(STDERR_FILENO, no_display_line + "\n");
            if (done_ahead != nullptr) {
                EndAfterWorkDoneAhead(*done_ahead);
            }
            // Nothing has been changed yet: nothing to finish.
            _exit(RunCommandInsteadOfTheRun(command));
        }
        const QString line = qFormatLogMessage(type, context, message);
        held += line.toStdString() + "\n";
    }

    // `work_done_ahead` is the start-up work when it was done before Qt,
    // else null; `command_to_start` the command Qt's failure would still
    // leave to run.
    static void Begin(std::string line, std::vector<std::string> command_to_start,
                      std::future<StartUpOutcome>* work_done_ahead) {
        no_display_line = std::move(line);
        command = std::move(command_to_start);
        done_ahead = work_done_ahead;
        held.clear();
        previous = qInstallMessageHandler(Hold);
    }

    // The application object is made: what Qt said on the way is passed on.
    static void End() {
        qInstallMessageHandler(previous);
        done_ahead = nullptr;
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
                                 settings::NamedStartFolderSource() + ") " +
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
            check::LookWithoutChanging();
            EnterStartFolderSayingIfMissing();  // the run's own start, so the check looks where it
                                                // would
            const check::Report report = check::CheckRun(command.command);
            WriteText(STDOUT_FILENO, check::FormatReport(report));
            return check::ExitStatus(report);
        }
        case CommandAction::kRun:
            break;
    }

    const DisplayEnvironment display = ReadDisplayEnvironment();
    if (const auto line = MissingDisplayLine(display)) {
        WriteText(STDERR_FILENO, *line + "\n");
        return RunCommandInsteadOfTheRun(command.command);
    }
    // A window is to be shown: fontconfig loads on the second core from here
    // until the window first needs it.
    FontConfigWarmUp font_warm_up;
    WriteText(STDERR_FILENO, settings::SettingsFileWarnings());
    EnterStartFolderSayingIfMissing();
    // While Qt starts: the tune step then finds the synthesizer ready. After
    // the start folder, where it looks for a tune the step could pick.
    actions::PrepareTune();

    // The start-up work needs no display: when the display is known to
    // answer, it is done before Qt starts, so that the command (the
    // emulator's boot) and the tune need not wait for Qt, and the window
    // only shows what it did. Otherwise Qt's start is what tells whether the
    // run goes ahead, and the form does the work.
    std::vector<std::string> command_to_start = command.command;
    std::future<StartUpOutcome> done_ahead;
    if (DisplayAnswers(display)) {
        done_ahead = StartStartUpWork(command_to_start);
    }

    // Qt sees the program's name only: its own options (-platform and the
    // like) are not the program's, and the arguments were refused above.
    char fallback_name[] = "tessary";
    int qt_argc = 1;
    char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name, nullptr};
    // A command started already is not started again when Qt cannot open
    // the display after all: it is waited for.
    StartMessages::Begin(NoDisplayLine(display), command_to_start,
                         done_ahead.valid() ? &done_ahead : nullptr);
    QApplication qt_application(qt_argc, qt_argv);
    StartMessages::End();
    font_warm_up.Wait();
    QApplication::setApplicationName(QStringLiteral("tessary"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tessary"));
    TApplication application;
    application.SetTitle("The Tessary V1.0");
    application.CreateForm<TTessary>(std::move(command_to_start), std::move(done_ahead));
    return application.Run();
}

}  // namespace shell
