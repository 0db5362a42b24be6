// SPDX-License-Identifier: GPL-3.0-or-later
// The questions about the sequencer device that a report of what a run
// would do asks, answered through the device's own steps.
#include <system_error>

#include "audio_drivers.h"
#include "audio_output.h"
#include "fluidsynth_library.h"
#include "platform/mci.h"
#include "sequencer_engine.h"
#include "soundfont.h"
#include "synth_preparation.h"
#include "tune_file.h"

namespace platform {

SequencerFileCheck CheckSequencerFile(std::string_view dos_path) {
    MCIERROR error = MCIERR_NO_ERROR;
    const auto tune = ReadTune(dos_path, &error);
    if (!tune) {
        return {error, false};
    }
    return {MCIERR_NO_ERROR, tune->kind == MidiFileKind::kRiff};
}

SoundFontCheck CheckSequencerSoundFont() {
    SoundFontCheck check{SequencerSoundFontPath().string(), SoundFontCheck::Result::kLoads};
    std::error_code error;
    if (!std::filesystem::exists(check.path, error)) {
        check.result = SoundFontCheck::Result::kMissing;
        return check;
    }
    if (!LooksLikeSoundFont(check.path)) {
        check.result = SoundFontCheck::Result::kNotASoundFont;
        return check;
    }
    // The device's own preparation, made here and now.
    const auto preparation = SynthPreparation::OnDemand(check.path);
    if (preparation->WaitForLibrary() == nullptr) {
        check.result = SoundFontCheck::Result::kNoFluidSynth;
    } else if (!preparation->WaitForSoundFont()) {
        check.result = SoundFontCheck::Result::kDoesNotLoad;
    }
    return check;
}

AudioOutputCheck CheckSequencerAudioOutput() {
    AudioOutputCheck check;
    const auto preparation = SynthPreparation::OnDemand(SequencerSoundFontPath());
    const FluidSynthLibrary* library = preparation->WaitForLibrary();
    check.fluidsynth_found = library != nullptr;
    if (library == nullptr || preparation->settings() == nullptr) {
        return check;
    }
    // Released before the preparation, driver first. A driver in callback
    // mode renders silence (nothing is made audible); one that renders the
    // synthesizer itself gets the prepared one, with nothing to play.
    SequencerEngine engine(*library);
    engine.settings = preparation->settings();
    check.trials =
        ChooseAudioOutput(
            *library, engine.settings, AudioDriverCandidates(), std::nullopt,
            [&](const AudioDriver& driver) -> DriverOpening {
                if (driver.writes_file) {
                    return {true, false, "not opened here: it would create " + AudioFileName()};
                }
                if (driver.has_callback) {
                    engine.driver = engine.OpenCallbackDriver();
                } else if (fluid_synth_t* synth = preparation->WaitForSynth()) {
                    engine.driver = library->new_fluid_audio_driver(engine.settings, synth);
                }
                if (engine.driver == nullptr) {
                    return {false, false, "FluidSynth could not open it"};
                }
                return {true, true, {}};
            })
            .trials;
    return check;
}

}  // namespace platform
