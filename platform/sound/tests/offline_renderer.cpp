// SPDX-License-Identifier: GPL-3.0-or-later
#include "offline_renderer.h"

#include <fluidsynth.h>

#include <memory>

#include "sequencer_engine.h"
#include "soundfont.h"
#include "synth_preparation.h"

namespace test_support {

// Turns a MIDI file held in memory into stereo float samples, pulling them from the synthesizer
// block by block instead of through an audio driver. A quick look at the SoundFont comes first,
// then the preparation's waits in turn: library, instruments, synthesizer. The preset count and
// channel selections are read before a player exists, so the tune's own program changes cannot
// alter them. A failed block discards everything rendered so far, while reaching the time limit
// returns what there is.
std::optional<OfflineRendering> RenderOffline(const std::vector<std::uint8_t>& smf,
                                              const std::filesystem::path& soundfont,
                                              platform::SynthPreparation::SoundFontLoad load) {
    // No tune runs this long; the rendering stops here whatever happens.
    constexpr double kMaxRenderSeconds = 30.0 * 60.0;
    constexpr int kBlockFrames = 1024;

    if (!platform::LooksLikeSoundFont(soundfont)) {
        return std::nullopt;
    }
    auto preparation = platform::SynthPreparation::OnDemand(
        soundfont, std::make_shared<const std::vector<std::uint8_t>>(smf), load);
    const platform::FluidSynthLibrary* library = preparation->WaitForLibrary();
    if (library == nullptr || !preparation->WaitForInstruments()) {
        return std::nullopt;
    }
    const platform::FluidSynthLibrary& fluid = *library;
    platform::SequencerEngine engine(fluid);  // no driver: the loop below renders
    engine.synth = preparation->WaitForSynth();
    engine.preparation = preparation;

    OfflineRendering rendering;
    if (fluid_sfont_t* sfont = fluid_synth_get_sfont(engine.synth, 0)) {
        fluid_sfont_iteration_start(sfont);
        while (fluid_sfont_iteration_next(sfont) != nullptr) {
            ++rendering.preset_count;
        }
    }
    for (int channel = 0; channel < 16; ++channel) {
        if (fluid_preset_t* preset = fluid_synth_get_channel_preset(engine.synth, channel)) {
            rendering.selected_before_play[static_cast<std::size_t>(channel)] =
                SelectedPreset{fluid_preset_get_banknum(preset), fluid_preset_get_num(preset)};
        }
    }

    engine.player = platform::NewTunePlayer(fluid, engine.synth, smf);
    if (engine.player == nullptr || fluid.fluid_player_play(engine.player) != FLUID_OK) {
        return std::nullopt;
    }
    // Counted in frames, not floats: at 44,100 Hz, 1800 seconds make 79,380,000 frames, or twice
    // as many floats.
    const auto max_frames =
        static_cast<std::size_t>(kMaxRenderSeconds * platform::kSequencerSampleRateHz);
    std::vector<float>& samples = rendering.samples;
    // The limit is tested between blocks only, so the result can exceed it by less than one block.
    while (fluid.fluid_player_get_status(engine.player) == FLUID_PLAYER_PLAYING &&
           samples.size() / 2 < max_frames) {
        const std::size_t offset = samples.size();
        samples.resize(offset + 2 * kBlockFrames);
        // Taken anew after each resize, which may move the buffer.
        float* block = samples.data() + offset;
        // Both channels share one buffer: left starts at 0, right at 1, each stepping by 2, so
        // 1024 frames fill 2048 floats.
        if (fluid.fluid_synth_write_float(engine.synth, kBlockFrames, block, 0, 2, block, 1, 2) !=
            FLUID_OK) {
            return std::nullopt;
        }
    }
    return rendering;
}

}  // namespace test_support
