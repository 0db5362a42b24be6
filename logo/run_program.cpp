// SPDX-License-Identifier: GPL-3.0-or-later
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "display.h"
#include "logo/logo.h"
#include "quiet_qt.h"

namespace logo {
namespace {

constexpr int kExitNoDisplay = 1;

// Qt reports a display it cannot open with a few lines of its own and then
// aborts, leaving a core dump. While the application object is being made,
// its messages are held back; a fatal one is replaced by the program's one
// line and a plain exit, before anything was done.
struct StartMessages {
    static inline std::string no_display_line;
    static inline std::string held;
    static inline QtMessageHandler previous = nullptr;

    static void Hold(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (type == QtFatalMsg) {
            const std::string line = no_display_line + "\n";
            [[maybe_unused]] const ssize_t ignored =
                ::write(STDERR_FILENO, line.data(), line.size());
            ::_exit(kExitNoDisplay);
        }
        held += qFormatLogMessage(type, context, message).toStdString() + "\n";
    }

    static void Begin(std::string line) {
        no_display_line = std::move(line);
        held.clear();
        previous = qInstallMessageHandler(Hold);
    }

    // The application object is made: what Qt said on the way is passed on.
    static void End() {
        qInstallMessageHandler(previous);
        std::cerr << held;
        held.clear();
    }
};

int RunWith(const Command& command) {
    return ReportingFailures(std::cerr, [&command] { return RunCommand(command, std::cout); });
}

}  // namespace

int RunProgram(int argc, char* argv[]) {
    const std::vector<std::string> args(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
    std::optional<Command> command;
    const int status = ReportingFailures(std::cerr, [&] {
        command = ParseCommandLine(args);
        return 0;
    });
    if (!command) {
        return status;
    }
    // Qt sees the program's name only: its own options (-platform and the
    // like) are not the program's.
    char fallback_name[] = "tessary-logo";
    char* name = argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name;
    int qt_argc = 1;
    char* qt_argv[] = {name, nullptr};
    switch (command->action) {
        case Action::kPreview: {
            if (const std::optional<std::string> line = MissingDisplayLine()) {
                std::cerr << *line << '\n';
                return kExitNoDisplay;
            }
            StartMessages::Begin(NoDisplayLine());
            const QGuiApplication application(qt_argc, qt_argv);
            StartMessages::End();
            return RunWith(*command);
        }
        case Action::kPreviewFrames: {
            // Painting the frames and their words needs Qt's fonts, not a
            // screen: the same pixels come out with no display at all.
            char platform_option[] = "-platform";
            char offscreen[] = "offscreen";
            int frames_argc = 3;
            char* frames_argv[] = {name, platform_option, offscreen, nullptr};
            const ScopedQuietQt quiet;
            const QGuiApplication application(frames_argc, frames_argv);
            return RunWith(*command);
        }
        default: {
            // The application object lets Qt find its image format plugins
            // (WebP).
            const QCoreApplication application(qt_argc, qt_argv);
            return RunWith(*command);
        }
    }
}

}  // namespace logo
