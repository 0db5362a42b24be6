// SPDX-License-Identifier: GPL-3.0-or-later
#include <string>
#include <utility>

#include "actions/actions.h"
#include "platform/mci.h"
#include "settings/rules.h"
#include "settings/settings.h"

namespace actions {

namespace {

// The sequencer device's alias.
const std::string kTuneAlias = "TheMid";

// The file the open command names: the name picked in the start folder,
// under the program's folder.
std::string TunePath(const std::string& main_dir, const std::string& name) {
    return main_dir + name;
}

}  // namespace

PickedTune PickTune(std::int32_t count, const std::string& main_dir) noexcept {
    try {
        std::string name = PickFile(settings::kTunePattern, count);
        std::string path = TunePath(main_dir, name);
        return {std::move(name), std::move(path)};
    } catch (...) {
        // Out of memory on the way: no tune, as the step reports no failure
        // of its own.
        return {};
    }
}

std::optional<std::string> PlayTune(const PickedTune& tune) try {
    // A name that cannot stand between quotes (it holds a quote of its own)
    // would rewrite the command: such a tune is not opened at all.
    const auto quoted = platform::QuoteMciPath(tune.path);
    if (!quoted) {
        return std::nullopt;
    }
    const std::string open_command = "open " + *quoted + " type sequencer alias " + kTuneAlias;
    // The device stays open and playing until the run ends (EndTune);
    // nothing here stops or closes it.
    if (platform::mciSendStringA(open_command.c_str(), nullptr, 0, nullptr) != 0) {
        return std::nullopt;
    }
    const std::string play_command = "play " + kTuneAlias;
    if (platform::mciSendStringA(play_command.c_str(), nullptr, 0, nullptr) != 0) {
        return std::nullopt;
    }
    return "Playing the Midi File : " + tune.name;
} catch (...) {
    // The step reports no failure of its own; running out of memory on the
    // way leaves the status line as it was, like any tune that did not start.
    return std::nullopt;
}

void EndTune() noexcept try {
    // Answered "invalid device name" when no tune was opened, and harmless.
    const std::string close_command = "close " + kTuneAlias;
    platform::mciSendStringA(close_command.c_str(), nullptr, 0, nullptr);
} catch (...) {
    // Out of memory: the device goes with the process instead.
}

void PrepareTune() try {
    // The preparation takes memory and a share of the processor while the
    // window is made: worth it only when the tune step is to play, so when
    // the start folder holds a tune it could pick and NumMidis lets it run.
    // NumMidis is read here ahead of the start-up handler, which reads it
    // again in its turn; nothing read here is shown.
    if (PickFileAt(settings::kTunePattern, 0).empty()) {
        return;
    }
    const std::string settings_file = settings::SettingsFileIn(settings::ReadMainPath());
    if (!settings::StepRuns(settings::ReadNumber(settings::kNumMidis, settings_file))) {
        return;
    }
    platform::PrepareSequencer();
} catch (...) {
    // A NumMidis that is not a number stops the handler before the tune step;
    // a setting that cannot be read leaves the step to prepare its own.
}

TuneCheck CheckTune(const std::string& main_dir, const std::string& name) {
    // The path PlayTune puts between the quotes of its open command.
    const std::string path = TunePath(main_dir, name);
    if (!platform::QuoteMciPath(path)) {
        return TuneCheck::kUnsafeName;
    }
    const platform::SequencerFileCheck check = platform::CheckSequencerFile(path);
    switch (check.error) {
        case platform::MCIERR_NO_ERROR:
            return check.riff ? TuneCheck::kPlayableRiff : TuneCheck::kPlayable;
        case platform::MCIERR_INVALID_FILE:
            return TuneCheck::kNotAStandardMidiFile;
        default:
            return TuneCheck::kNotFound;
    }
}

}  // namespace actions
