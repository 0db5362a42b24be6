// SPDX-License-Identifier: GPL-3.0-or-later
#include "sequencer_engine.h"

#include <algorithm>

namespace platform {

SequencerEngine::~SequencerEngine() {
    {
        const std::lock_guard lock(gate_mutex_);
        releasing_ = true;  // a held driver thread goes on, to see that it is to end
    }
    gate_changed_.notify_all();
    if (driver != nullptr) {
        fluid.delete_fluid_audio_driver(driver);
    }
    if (player != nullptr) {
        fluid.delete_fluid_player(player);
    }
}

fluid_audio_driver_t* SequencerEngine::OpenCallbackDriver() {
    return fluid.new_fluid_audio_driver2(settings, &SequencerEngine::Render, this);
}

void SequencerEngine::MakeAudible(fluid_synth_t* audible) {
    {
        const std::lock_guard lock(gate_mutex_);
        audible_synth.store(audible, std::memory_order_release);
    }
    gate_changed_.notify_all();
}

fluid_synth_t* SequencerEngine::WaitUntilAudible() {
    std::unique_lock lock(gate_mutex_);
    gate_changed_.wait(lock, [this] {
        return releasing_ || audible_synth.load(std::memory_order_relaxed) != nullptr;
    });
    return audible_synth.load(std::memory_order_relaxed);
}

int SequencerEngine::Render(void* data, int len, int nfx, float* fx[], int nout, float* out[]) {
    auto* engine = static_cast<SequencerEngine*>(data);
    fluid_synth_t* synth = engine->audible_synth.load(std::memory_order_acquire);
    if (synth == nullptr && engine->hold_until_audible) {
        synth = engine->WaitUntilAudible();
    }
    int first_silent = 0;
    if (synth != nullptr && nout >= 2) {
        if (engine->fluid.fluid_synth_write_float(synth, len, out[0], 0, 1, out[1], 0, 1) !=
            FLUID_OK) {
            return FLUID_FAILED;
        }
        first_silent = 2;
    }
    const auto frames = static_cast<std::size_t>(std::max(len, 0));
    for (int i = first_silent; i < nout; ++i) {
        std::fill_n(out[i], frames, 0.0f);
    }
    for (int i = 0; fx != nullptr && i < nfx; ++i) {
        if (fx[i] != nullptr) {
            std::fill_n(fx[i], frames, 0.0f);
        }
    }
    return FLUID_OK;
}

fluid_player_t* NewTunePlayer(const FluidSynthLibrary& fluid, fluid_synth_t* synth,
                              const std::vector<std::uint8_t>& smf) {
    fluid_player_t* player = fluid.new_fluid_player(synth);
    if (player == nullptr) {
        return nullptr;
    }
    if (fluid.fluid_player_add_mem(player, smf.data(), smf.size()) != FLUID_OK) {
        fluid.delete_fluid_player(player);
        return nullptr;
    }
    return player;
}

}  // namespace platform
