// SPDX-License-Identifier: GPL-3.0-or-later
#include "start_up_work.h"

#include <unistd.h>

#include <memory>
#include <system_error>
#include <utility>

#include "actions/actions.h"
#include "actions/command.h"
#include "platform/random.h"
#include "settings/rules.h"
#include "settings/settings.h"
#include "shell/command_line.h"
#include "standard_streams.h"

namespace shell {
namespace {

// `read_later` as actions::StartCommand takes it. Never throws.
void StartCommand(std::vector<std::string>& command_to_start,
                  const std::vector<std::string>& read_later) noexcept {
    if (command_to_start.empty()) {
        return;
    }
    try {
        const std::vector<std::string> command = std::exchange(command_to_start, {});
        if (const int error = actions::StartCommand(command, read_later); error != 0) {
            WriteText(STDERR_FILENO, CannotStartText(command.front(), error));
        }
    } catch (...) {
        // Out of memory before the command could start: there is no way to
        // say so that would not fail the same way.
    }
}

// The work as far as the command's start.
struct WorkUnderWay {
    StartUpOutcome outcome;
    std::string settings_file;
    std::optional<actions::PickedTune> tune;
};

WorkUnderWay BeginWork(std::vector<std::string>& command_to_start) {
    // The command (the emulator) starts once the picture step is over and the
    // tune is picked: the disk is then let go of, with the settings file and
    // the tune kept to be read.
    WorkUnderWay work;
    try {
        platform::Randomize();
        work.outcome.main_dir = settings::ReadMainPath();
        work.settings_file = settings::SettingsFileIn(work.outcome.main_dir);
        if (const std::int32_t num_pics =
                settings::ReadNumber(settings::kNumPics, work.settings_file);
            settings::StepRuns(num_pics)) {
            work.outcome.picture_status = actions::ReplaceBootScreen(num_pics);
        }
        if (const std::int32_t num_midis =
                settings::ReadNumber(settings::kNumMidis, work.settings_file);
            settings::StepRuns(num_midis)) {
            work.tune = actions::PickTune(num_midis, work.outcome.main_dir);
        }
    } catch (...) {
        work.outcome.error = std::current_exception();
        StartCommand(command_to_start, {});
        return work;
    }
    StartCommand(command_to_start,
                 work.tune ? std::vector<std::string>{work.settings_file, work.tune->path}
                           : std::vector<std::string>{work.settings_file});
    return work;
}

// The tune step and the last setting, unless the work stopped before them.
StartUpOutcome FinishWork(WorkUnderWay work) {
    if (work.outcome.error) {
        return std::move(work.outcome);
    }
    try {
        if (work.tune) {
            work.outcome.tune_status = actions::PlayTune(*work.tune);
        }
        work.outcome.seconds_limit =
            settings::ReadNumber(settings::kNumSeconds, work.settings_file);
    } catch (...) {
        work.outcome.error = std::current_exception();
    }
    return std::move(work.outcome);
}

}  // namespace

StartUpOutcome DoStartUpWork(std::vector<std::string>& command_to_start) {
    return FinishWork(BeginWork(command_to_start));
}

std::future<StartUpOutcome> StartStartUpWork(std::vector<std::string>& command_to_start) {
    std::promise<StartUpOutcome> done_here;
    try {
        // Shared with the thread, so that the work is still here to finish
        // when no thread can be made.
        const auto work = std::make_shared<WorkUnderWay>(BeginWork(command_to_start));
        if (work->tune && !work->outcome.error) {
            try {
                return std::async(std::launch::async,
                                  [work] { return FinishWork(std::move(*work)); });
            } catch (const std::system_error&) {
                // No thread to spare: the rest is done here.
            }
        }
        done_here.set_value(FinishWork(std::move(*work)));
    } catch (...) {
        // Out of memory on the way: the window's error box says so, as it
        // would had the form done the work.
        done_here.set_exception(std::current_exception());
    }
    return done_here.get_future();
}

}  // namespace shell
