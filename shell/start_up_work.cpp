// SPDX-License-Identifier: GPL-3.0-or-later
#include "start_up_work.h"

#include <unistd.h>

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

}  // namespace

StartUpOutcome DoStartUpWork(std::vector<std::string>& command_to_start) {
    // The command (the emulator) starts once the picture step is over and the
    // tune is picked: the disk is then let go of, with the settings file and
    // the tune kept to be read.
    StartUpOutcome outcome;
    std::string SettingsFile;
    std::optional<actions::PickedTune> tune;
    try {
        platform::Randomize();
        outcome.main_dir = settings::ReadMainPath();
        SettingsFile = settings::SettingsFileIn(outcome.main_dir);
        if (const std::int32_t num_pics = settings::ReadNumber(settings::kNumPics, SettingsFile);
            settings::StepRuns(num_pics)) {
            outcome.picture_status = actions::ReplaceBootScreen(num_pics);
        }
        if (const std::int32_t num_midis = settings::ReadNumber(settings::kNumMidis, SettingsFile);
            settings::StepRuns(num_midis)) {
            tune = actions::PickTune(num_midis, outcome.main_dir);
        }
    } catch (...) {
        outcome.error = std::current_exception();
        StartCommand(command_to_start, {});
        return outcome;
    }
    StartCommand(command_to_start, tune ? std::vector<std::string>{SettingsFile, tune->path}
                                        : std::vector<std::string>{SettingsFile});
    try {
        if (tune) {
            outcome.tune_status = actions::PlayTune(*tune);
        }
        outcome.seconds_limit = settings::ReadNumber(settings::kNumSeconds, SettingsFile);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    return outcome;
}

}  // namespace shell
