// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio_output.h"

#include "output_probes.h"

namespace platform {
namespace {

// Why `driver` is passed over without being tried, or nothing.
std::optional<std::string> PassOverReason(const AudioDriver& driver,
                                          const std::function<bool()>& pulse_reachable) {
    switch (driver.probe) {
        case DriverProbe::kNone:
            return std::nullopt;
        case DriverProbe::kPulseServer:
            if (!pulse_reachable()) {
                return "no PulseAudio server answers";
            }
            return std::nullopt;
        case DriverProbe::kAlsaDefaultDevice:
            if (AlsaDefaultIsPulse() && !pulse_reachable()) {
                return "its default device is PulseAudio's, and no PulseAudio server answers";
            }
            return std::nullopt;
        case DriverProbe::kAudioFile:
            return AudioFileProblem(AudioFileName());
    }
    return std::nullopt;
}

}  // namespace

OutputChoice ChooseAudioOutput(const FluidSynthLibrary& fluid, fluid_settings_t* settings,
                               const std::vector<std::string>& candidates,
                               std::optional<bool> pulse_answers, const OpenDriver& open) {
    auto pulse_reachable = [&] {
        if (!pulse_answers) {
            pulse_answers = PulseServerAnswers();
        }
        return *pulse_answers;
    };
    OutputChoice choice;
    for (const std::string& name : candidates) {
        const AudioDriver driver = FindAudioDriver(name);
        if (!FluidSynthHasDriver(fluid, settings, name)) {
            choice.trials.push_back({name, false, false, "this FluidSynth has no such driver"});
            continue;
        }
        if (auto reason = PassOverReason(driver, pulse_reachable)) {
            choice.trials.push_back({name, false, false, std::move(*reason)});
            continue;
        }
        fluid.fluid_settings_setstr(settings, "audio.driver", name.c_str());
        if (driver.configure != nullptr) {
            driver.configure(fluid, settings);
        }
        DriverOpening opening = open(driver);
        choice.trials.push_back({name, opening.opened, opening.chosen, std::move(opening.note)});
        if (opening.chosen) {
            choice.driver = driver;
            break;
        }
    }
    return choice;
}

}  // namespace platform
