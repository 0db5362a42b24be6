// SPDX-License-Identifier: GPL-3.0-or-later
// The part of a sequencer device that comes before its audio output plays:
// FluidSynth loaded, its settings, a synthesizer, the SoundFont in (without
// a reset, so no instrument's samples yet; when the tune is known by then,
// only the presets it can select, see filtered_soundfont.h), and, once the
// tune is known, the instruments it starts with selected (see
// tune_instruments.h). It is made in
// steps on a thread of its own, so that the program can start it long
// before it knows whether it will play a tune (PrepareSequencer), and a
// device waits only for the stage it needs: its audio output wants the
// settings, its player the instruments. A thread that waits for a stage
// runs the next step itself when no other thread is running one.
#pragma once

#include <fluidsynth.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "filtered_soundfont.h"
#include "fluidsynth_library.h"
#include "tune_instruments.h"

namespace platform {

inline constexpr double kSequencerSampleRateHz = 44100.0;

// The audio output's block. The output gets nothing until the tune starts,
// so the first note waits for one block to be rendered (a few milliseconds
// whatever its size), not for blocks of silence queued before it: the size
// no longer decides when the tune is heard, only how often the output wakes
// the program. Measured with WALTZ.MID and FluidR3 at a PulseAudio null sink
// (steady share of a core): 256 frames 6-9 %, 512 4-5.5 %, 1024 3-3.7 %,
// 2048 2-2.7 %; the first sample reached the sink within 10 ms of the first
// block's render at both 1024 and 2048.
inline constexpr int kSequencerPeriodSizeFrames = 2048;
inline constexpr int kSequencerPeriodCount = 4;

// A Standard MIDI File, shared by the device that plays it and the
// preparation that reads its instruments, which may outlive the device.
using SharedTune = std::shared_ptr<const std::vector<std::uint8_t>>;

// Makes the library stop writing to stderr: the program has no terminal to
// report to, and a device's error code says what matters. Called with
// FluidSynth loaded, before its first use; once per process.
void SilenceAudioLibraries(const FluidSynthLibrary& fluid);

class SynthPreparation {
public:
    // Starts the work for the SoundFont at `soundfont_path` and, when given,
    // the `tune`, on a new thread, and gives it at once; with `ask_pulse`,
    // the work includes asking whether a PulseAudio server answers. Throws
    // std::system_error when no thread can be made.
    static std::shared_ptr<SynthPreparation> Start(std::filesystem::path soundfont_path,
                                                   bool ask_pulse, SharedTune tune);

    // How much of the SoundFont is loaded when the tune is known by then.
    enum class SoundFontLoad {
        kTunesPresets,  // only the presets the tune can select (FilteredSoundFont)
        kWhole,
    };

    // The same work, done only by the threads that wait for it.
    static std::shared_ptr<SynthPreparation> OnDemand(
        std::filesystem::path soundfont_path, SharedTune tune = nullptr,
        SoundFontLoad load = SoundFontLoad::kTunesPresets);

    // The speculative preparation for `soundfont_path` started by
    // PrepareSequencer, now given the `tune`, unless there is none, it was
    // for another SoundFont or it gave up; else a new one (see Start). A
    // preparation is handed out once.
    static std::shared_ptr<SynthPreparation> Take(const std::filesystem::path& soundfont_path,
                                                  bool ask_pulse, SharedTune tune);

    // Deletes the synthesizer, then the settings.
    ~SynthPreparation();
    SynthPreparation(const SynthPreparation&) = delete;
    SynthPreparation& operator=(const SynthPreparation&) = delete;

    const std::filesystem::path& soundfont_path() const { return soundfont_path_; }

    // FluidSynth's functions, once they and the settings are there (or
    // failed); null when FluidSynth cannot be loaded or waiting was
    // cancelled. Both live as long as this object; the settings are null
    // when they could not be made.
    const FluidSynthLibrary* WaitForLibrary();
    fluid_settings_t* settings() const { return settings_; }
    // Whether a PulseAudio server answered, when that was asked; readable
    // once WaitForLibrary has returned.
    std::optional<bool> pulse_answers() const { return pulse_answers_; }

    // The synthesizer, without its SoundFont yet; null when it could not be
    // made or waiting was cancelled.
    fluid_synth_t* WaitForSynth();

    // Waits for the end of the SoundFont load: true when the SoundFont is in.
    bool WaitForSoundFont();

    // Waits until the tune's first instruments are selected (nothing to
    // select without a tune): true when the SoundFont is in and they are.
    bool WaitForInstruments();
    // Those instruments; readable once WaitForInstruments has returned true.
    const std::vector<ChannelInstrument>& instruments() const { return instruments_; }

    // Ends every wait under way or to come, with the answer for failure: the
    // one who waits is closing. A step under way is finished.
    void CancelWaits();

private:
    enum class Stage { kStarting, kSettingsMade, kSynthMade, kSoundFontLoaded, kFinished };

    SynthPreparation(std::filesystem::path soundfont_path, bool ask_pulse, SharedTune tune,
                     SoundFontLoad load = SoundFontLoad::kTunesPresets);
    // Loads the SoundFont into the synthesizer: the tune's presets of it
    // when the tune is known, else, or when FluidSynth refuses that view,
    // the whole file.
    bool LoadSoundFont();
    // A worker thread's work: the steps, as far as they go unasked.
    void Work();
    // The speculative thread's work: a look whether it can pay off, then the
    // steps, as far as there is something to do.
    void Speculate();
    // The stage the work can reach without being waited for: all of it with
    // a tune; without one, the synthesizer: the SoundFont waits for the tune,
    // which names the presets to load, unless someone waits for it. Called
    // with the lock held.
    Stage Reachable() const { return tune_ ? Stage::kFinished : Stage::kSynthMade; }
    // Does the step that starts at `from`; gives the stage it reaches
    // (kFinished at a failure).
    Stage RunStep(Stage from);
    // Takes and runs steps until the work has reached `goal` (or, for
    // `until_reachable`, as far as it can go unasked), waiting while another
    // thread runs one; true when it has, false when waiting was cancelled.
    bool RunSteps(Stage goal, bool until_reachable = false);

    const std::filesystem::path soundfont_path_;
    const bool ask_pulse_;
    const SoundFontLoad load_;
    // Written by the thread that runs the step making them, before the stage
    // that makes them readable is published; never after.
    // A copy, so that a library substituted by a test may end its scope
    // while this thread still works.
    std::optional<FluidSynthLibrary> library_;
    fluid_settings_t* settings_ = nullptr;
    std::optional<bool> pulse_answers_;
    fluid_synth_t* synth_ = nullptr;
    bool soundfont_loaded_ = false;
    // What the synthesizer loaded, when it is a view; it reads samples
    // from it as instruments are selected, so the view outlives it.
    std::shared_ptr<const FilteredSoundFont> soundfont_view_;
    std::vector<ChannelInstrument> instruments_;

    std::mutex mutex_;
    std::condition_variable stage_changed_;
    SharedTune tune_;  // set once, under the lock: at the start or by Take
    Stage stage_ = Stage::kStarting;
    bool step_running_ = false;
    bool cancelled_ = false;
    bool gave_up_ = false;  // speculative, and nothing here to play
    bool taken_ = false;    // by a device
    // A thread runs the steps as far as they go unasked (Speculate, Start).
    bool worker_running_ = false;

    friend void PrepareSequencer();
};

}  // namespace platform
