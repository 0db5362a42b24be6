// SPDX-License-Identifier: GPL-3.0-or-later
#include "sequencer_device.h"

#include <filesystem>

#include "audio_output.h"
#include "fluidsynth_library.h"
#include "sequencer_engine.h"
#include "soundfont.h"
#include "synth_preparation.h"

namespace platform {

SequencerDevice::SequencerDevice(const FluidSynthLibrary& fluid)
    : engine_(std::make_unique<SequencerEngine>(fluid)) {}

std::unique_ptr<SequencerDevice> SequencerDevice::Open(std::vector<std::uint8_t> smf,
                                                       MCIERROR* error) {
    const std::filesystem::path soundfont = SequencerSoundFontPath();
    if (!LooksLikeSoundFont(soundfont)) {
        *error = MCIERR_SEQ_NOMIDIPRESENT;
        return nullptr;
    }

    // Most likely prepared while the program started, else now: a machine
    // without FluidSynth is one without a sound device.
    const std::vector<std::string> candidates = AudioDriverCandidates();
    auto tune = std::make_shared<const std::vector<std::uint8_t>>(std::move(smf));
    auto preparation = SynthPreparation::Take(soundfont, AnyAsksPulse(candidates), tune);
    const FluidSynthLibrary* library = preparation->WaitForLibrary();
    if (library == nullptr) {
        *error = MCIERR_HARDWARE;
        return nullptr;
    }

    std::unique_ptr<SequencerDevice> device(new SequencerDevice(*library));
    device->tune_ = std::move(tune);
    SequencerEngine& engine = *device->engine_;
    engine.settings = preparation->settings();
    engine.preparation = std::move(preparation);
    if (engine.settings == nullptr) {
        *error = MCIERR_OUT_OF_MEMORY;
        return nullptr;
    }

    const OutputChoice choice = ChooseAudioOutput(
        *library, engine.settings, candidates, engine.preparation->pulse_answers(),
        [&engine](const AudioDriver& driver) -> DriverOpening {
            if (driver.opened_by_device_thread || !driver.has_callback) {
                return {true, false, "opened later"};
            }
            engine.hold_until_audible = driver.held_until_audible;
            engine.driver = engine.OpenCallbackDriver();
            if (engine.driver == nullptr) {
                return {false, false, "FluidSynth could not open it"};
            }
            return {true, true, {}};
        });
    if (!choice.driver) {
        *error = MCIERR_HARDWARE;
        return nullptr;
    }
    device->output_ = *choice.driver;

    device->loader_ = std::thread(&SequencerDevice::Load, device.get());
    *error = MCIERR_NO_ERROR;
    return device;
}

SequencerDevice::~SequencerDevice() {
    // A SoundFont load under way goes on without us: the preparation owns
    // what it loads into.
    if (engine_->preparation != nullptr) {
        engine_->preparation->CancelWaits();
    }
    if (loader_.joinable()) {
        loader_.join();
    }
    // engine_ goes now, driver first.
}

void SequencerDevice::Load() {
    SequencerEngine& engine = *engine_;
    const FluidSynthLibrary& fluid = engine.fluid;
    if (output_.opened_by_device_thread) {
        // Meanwhile the preparation's own thread loads the SoundFont and the
        // instruments.
        engine.hold_until_audible = output_.held_until_audible;
        fluid_audio_driver_t* driver = engine.OpenCallbackDriver();
        const std::lock_guard lock(mutex_);
        engine.driver = driver;
        if (driver == nullptr) {
            load_state_ = LoadState::kFailed;
            return;
        }
    }
    fluid_synth_t* synth = nullptr;
    fluid_player_t* player = nullptr;
    if (engine.preparation->WaitForInstruments()) {
        synth = engine.preparation->WaitForSynth();
        player = synth != nullptr ? NewTunePlayer(fluid, synth, *tune_) : nullptr;
    }

    const std::lock_guard lock(mutex_);
    engine.synth = synth;
    engine.player = player;
    load_state_ = player != nullptr ? LoadState::kReady : LoadState::kFailed;
    if (load_state_ == LoadState::kReady && play_requested_ &&
        StartPlayerLocked() != MCIERR_NO_ERROR) {
        load_state_ = LoadState::kFailed;
    }
}

MCIERROR SequencerDevice::StartPlayerLocked() {
    SequencerEngine& engine = *engine_;
    const FluidSynthLibrary& fluid = engine.fluid;
    const int status = fluid.fluid_player_get_status(engine.player);
    if (status == FLUID_PLAYER_PLAYING) {
        return MCIERR_NO_ERROR;
    }
    if (status == FLUID_PLAYER_DONE && !paused_) {
        // The tune has ended: once more from the start, as it first began.
        fluid.fluid_player_set_loop(engine.player, 1);
        SelectInstruments(fluid, engine.synth, engine.preparation->instruments());
    }
    paused_ = false;
    fluid.fluid_player_play(engine.player);
    if (engine.audible_synth.load(std::memory_order_relaxed) != nullptr) {
        return MCIERR_NO_ERROR;
    }
    if (!output_.has_callback && engine.driver == nullptr) {
        // A driver that renders by itself, opened only now, so that nothing
        // but the tune reaches its output.
        engine.driver = fluid.new_fluid_audio_driver(engine.settings, engine.synth);
        if (engine.driver == nullptr) {
            fluid.fluid_player_stop(engine.player);
            return MCIERR_HARDWARE;
        }
    }
    engine.MakeAudible(engine.synth);
    return MCIERR_NO_ERROR;
}

MCIERROR SequencerDevice::Play() {
    const std::lock_guard lock(mutex_);
    switch (load_state_) {
        case LoadState::kLoading:
            play_requested_ = true;
            return MCIERR_NO_ERROR;
        case LoadState::kFailed:
            return MCIERR_DEVICE_NOT_READY;
        case LoadState::kReady:
            break;
    }
    play_requested_ = true;
    const MCIERROR error = StartPlayerLocked();
    if (error != MCIERR_NO_ERROR) {
        load_state_ = LoadState::kFailed;
    }
    return error;
}

MCIERROR SequencerDevice::Stop() {
    const std::lock_guard lock(mutex_);
    play_requested_ = false;
    if (load_state_ != LoadState::kReady) {
        return load_state_ == LoadState::kFailed ? MCIERR_DEVICE_NOT_READY : MCIERR_NO_ERROR;
    }
    const FluidSynthLibrary& fluid = engine_->fluid;
    if (fluid.fluid_player_get_status(engine_->player) == FLUID_PLAYER_PLAYING) {
        fluid.fluid_player_stop(engine_->player);
        paused_ = true;
    }
    fluid.fluid_synth_all_sounds_off(engine_->synth, -1);
    return MCIERR_NO_ERROR;
}

SequencerDevice::Mode SequencerDevice::GetMode() const {
    const std::lock_guard lock(mutex_);
    if (load_state_ != LoadState::kReady) {
        return Mode::kNotReady;
    }
    return engine_->fluid.fluid_player_get_status(engine_->player) == FLUID_PLAYER_PLAYING
               ? Mode::kPlaying
               : Mode::kStopped;
}

}  // namespace platform
