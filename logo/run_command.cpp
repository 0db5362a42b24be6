// SPDX-License-Identifier: GPL-3.0-or-later
#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>
#include <QtGlobal>

#include <exception>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot_picture/verdict.h"
#include "command.h"
#include "names.h"
#include "preview.h"
#include "quiet_qt.h"

namespace logo {
namespace {

// Carries out a parsed command and turns what goes wrong into one line and exit status 1.
// RunCommandLine parses and runs inside ReportingFailures, so that errors of both steps are
// reported alike. RunCommand sends each action to its own function, and a conversion goes on past
// the switch. Check judges the files one after another without stopping at a bad one, and its
// status is 0 only when all are proper.
int Check(const std::vector<std::string>& files, std::ostream& out) {
    bool all_proper = true;
    for (const std::string& file : files) {
        const boot_picture::BootPictureVerdict verdict = boot_picture::JudgeBootPictureFile(file);
        all_proper = all_proper && verdict.proper();
        out << OneLine(file) << ": " << boot_picture::DescribeBootPictureVerdict(verdict) << '\n';
    }
    return all_proper ? 0 : 1;
}

}  // namespace

int RunCommand(const Command& command, std::ostream& out) {
    const bool needs_gui =
        command.action == Action::kPreview || command.action == Action::kPreviewFrames;
    // The cast gives null both when there is no application object and when it is a plain
    // QCoreApplication, which has no fonts either.
    if (needs_gui && qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        // Qt aborts at the first font without one.
        throw std::logic_error("the preview needs a QGuiApplication made beforehand");
    }
    switch (command.action) {
        case Action::kHelp:
            out << HelpText();
            return 0;
        case Action::kCheck:
            return Check(command.files, out);
        case Action::kPreview:
            return RunPreviewWindow(command.files, command.steps_per_second);
        case Action::kPreviewFrames: {
            const ScopedQuietQt quiet;
            WritePreviewFrames(QString::fromStdString(command.frames_dir), command.files.front());
            return 0;
        }
        case Action::kConvert:
            break;
    }
    const ScopedQuietQt quiet;
    const QString input = QString::fromStdString(command.files[0]);
    // The whole picture is made in memory before an output is touched, so an input that fails to
    // convert leaves the old output as it was.
    const std::string picture = ConvertToBootPicture(input, command.convert);
    if (!command.into.empty()) {
        WriteIntoDrive(command.into, picture);
        return 0;
    }
    // The second name is looked at only here: with `into` set, the command has an input and no
    // output file.
    WriteWholeOrNothing(QString::fromStdString(command.files[1]), picture);
    return 0;
}

// UsageError is no std::exception and needs its own handler, and bad_alloc must come before its
// base class. Something thrown that matches none of the handlers passes through to the caller.
int ReportingFailures(std::ostream& err, const std::function<int()>& work) {
    try {
        return work();
    } catch (const UsageError& e) {
        err << "tessary-logo: " << e.message << " (tessary-logo --help tells more)\n";
    } catch (const LogoError& e) {
        err << "tessary-logo: " << e.what() << '\n';
    } catch (const std::bad_alloc&) {
        err << "tessary-logo: not enough memory\n";
    } catch (const std::exception& e) {
        err << "tessary-logo: " << OneLine(std::string(e.what())) << '\n';
    }
    return 1;
}

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    return ReportingFailures(err, [&] { return RunCommand(ParseCommandLine(args), out); });
}

}  // namespace logo
