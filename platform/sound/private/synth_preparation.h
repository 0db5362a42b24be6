// The part of a sequencer device that needs no tune: FluidSynth loaded, its
// settings, and a synthesizer with the SoundFont in. It is made on a thread
// of its own, so that the program can start it long before it knows whether
// it will play a tune (PrepareSequencer), and a device waits only for the
// stage it needs: its audio output wants the settings, its player the
// synthesizer, its first note the SoundFont.
#pragma once

#include <fluidsynth.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "fluidsynth_library.h"

namespace platform {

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

// Makes the library stop writing to stderr: the program has no terminal to
// report to, and a device's error code says what matters. Called with
// FluidSynth loaded, before its first use; once per process.
void SilenceAudioLibraries(const FluidSynthLibrary& fluid);

class SynthPreparation {
public:
    // Starts the work for the SoundFont at `soundfont_path` on a new thread,
    // and gives it at once; with `ask_pulse`, the work includes asking
    // whether a PulseAudio server answers. Throws std::system_error when no
    // thread can be made.
    static std::shared_ptr<SynthPreparation> Start(std::filesystem::path soundfont_path,
                                                   bool ask_pulse);

    // The same work, done before it returns.
    static std::shared_ptr<SynthPreparation> Make(std::filesystem::path soundfont_path);

    // The speculative preparation for `soundfont_path` started by
    // PrepareSequencer, unless there is none, it was for another SoundFont
    // or it gave up; else a new one (see Start). A preparation is handed out
    // once.
    static std::shared_ptr<SynthPreparation> Take(const std::filesystem::path& soundfont_path,
                                                  bool ask_pulse);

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

    // Ends every wait under way or to come, with the answer for failure: the
    // one who waits is closing.
    void CancelWaits();

private:
    enum class Stage { kStarting, kSettingsMade, kSynthMade, kDone };

    SynthPreparation(std::filesystem::path soundfont_path, bool ask_pulse);
    void Run(bool speculative);
    void Publish(Stage stage);
    // Waits until the work has reached `stage` (a failure ends it at kDone);
    // false when waiting was cancelled first.
    bool WaitFor(Stage stage);

    const std::filesystem::path soundfont_path_;
    const bool ask_pulse_;
    // Written by the working thread before it publishes the stage that makes
    // them readable, never after.
    // A copy, so that a library substituted by a test may end its scope
    // while this thread still works.
    std::optional<FluidSynthLibrary> library_;
    fluid_settings_t* settings_ = nullptr;
    std::optional<bool> pulse_answers_;
    fluid_synth_t* synth_ = nullptr;
    bool soundfont_loaded_ = false;
    bool gave_up_ = false;  // speculative, and nothing here to play

    std::mutex mutex_;
    std::condition_variable stage_changed_;
    Stage stage_ = Stage::kStarting;
    bool cancelled_ = false;

    friend void PrepareSequencer();
};

}  // namespace platform
