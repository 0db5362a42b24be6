// SPDX-License-Identifier: GPL-3.0-or-later
// The "sequencer" device behind the media control commands: one Standard
// MIDI File played through FluidSynth with a General MIDI SoundFont (see
// soundfont.h), through the first audio driver that opens (see
// audio_drivers.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_drivers.h"
#include "platform/mci.h"
#include "synth_preparation.h"

namespace platform {

struct FluidSynthLibrary;
struct SequencerEngine;

// One open device. Opening checks the SoundFont's header and makes sure of
// the audio output: it claims it at once, or leaves it to a thread of the
// device's own (a sound server's connection), or, for a driver that renders
// by itself, to the tune's start. That thread waits for the synthesizer, the
// SoundFont and the tune's instruments (see SynthPreparation) and adds the
// tune, so that neither open nor play waits for that. A play before then
// starts the tune as soon as it can; the output gets nothing before the tune
// starts.
class SequencerDevice {
public:
    enum class Mode { kNotReady, kPlaying, kStopped };

    // A device for the Standard MIDI File `smf` (checked already), or
    // nothing with `error` set: MCIERR_SEQ_NOMIDIPRESENT (no usable
    // SoundFont), MCIERR_HARDWARE (no audio output could be opened, or
    // FluidSynth is not installed) or MCIERR_OUT_OF_MEMORY.
    static std::unique_ptr<SequencerDevice> Open(std::vector<std::uint8_t> smf, MCIERROR* error);

    // Silences and releases everything; a SoundFont load under way is left
    // to end on its own.
    ~SequencerDevice();
    SequencerDevice(const SequencerDevice&) = delete;
    SequencerDevice& operator=(const SequencerDevice&) = delete;

    // Starts or resumes the tune; after its end, starts it again, with the
    // instruments it started with.
    MCIERROR Play();
    // Pauses the tune where it is and silences it.
    MCIERROR Stop();
    // kNotReady while the SoundFont and the instruments load (or after that
    // failed, or the output could not be opened).
    Mode GetMode() const;

private:
    enum class LoadState { kLoading, kReady, kFailed };

    explicit SequencerDevice(const FluidSynthLibrary& fluid);
    void Load();
    MCIERROR StartPlayerLocked();

    std::unique_ptr<SequencerEngine> engine_;
    SharedTune tune_;
    AudioDriver output_{};  // the driver chosen
    std::thread loader_;

    mutable std::mutex mutex_;
    LoadState load_state_ = LoadState::kLoading;
    bool play_requested_ = false;
    bool paused_ = false;  // stopped by a command, not by the tune's end
};

}  // namespace platform
