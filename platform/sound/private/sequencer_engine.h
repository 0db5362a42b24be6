// SPDX-License-Identifier: GPL-3.0-or-later
// The FluidSynth objects of one device or one check, and the callback
// through which a driver renders them.
#pragma once

#include <fluidsynth.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fluidsynth_library.h"
#include "synth_preparation.h"

namespace platform {

// Released in the one safe order: the audio driver calls into the
// synthesizer (and through it the player) from its own thread, so it goes
// first; the synthesizer and the settings, which the preparation owns, go
// last.
struct SequencerEngine {
    const FluidSynthLibrary& fluid;
    std::shared_ptr<SynthPreparation> preparation;
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    fluid_player_t* player = nullptr;
    fluid_audio_driver_t* driver = nullptr;
    // The synthesizer a driver in callback mode renders; null until the tune
    // first starts. Until then the callback holds the driver's thread when
    // `hold_until_audible`, so that the output gets no block of silence
    // queued ahead of the first note, else it renders silence.
    std::atomic<fluid_synth_t*> audible_synth{nullptr};
    bool hold_until_audible = false;

    explicit SequencerEngine(const FluidSynthLibrary& library) : fluid(library) {}
    SequencerEngine(const SequencerEngine&) = delete;
    SequencerEngine& operator=(const SequencerEngine&) = delete;
    ~SequencerEngine();

    // Opens the driver set in `settings` in callback mode; null when it
    // cannot be opened.
    fluid_audio_driver_t* OpenCallbackDriver();

    // From now on the callback renders `audible`.
    void MakeAudible(fluid_synth_t* audible);

private:
    static int Render(void* data, int len, int nfx, float* fx[], int nout, float* out[]);
    fluid_synth_t* WaitUntilAudible();

    std::mutex gate_mutex_;
    std::condition_variable gate_changed_;
    bool releasing_ = false;
};

// A player for the Standard MIDI File `smf` on `synth`, not yet playing; null
// when FluidSynth does not take it.
fluid_player_t* NewTunePlayer(const FluidSynthLibrary& fluid, fluid_synth_t* synth,
                              const std::vector<std::uint8_t>& smf);

}  // namespace platform
