// The "sequencer" device behind the media control commands: one Standard
// MIDI File played through FluidSynth with a General MIDI SoundFont.
//
// Environment:
//   TESSARY_SOUNDFONT     the SoundFont; default /usr/share/sounds/sf2/default-GM.sf2
//   TESSARY_AUDIO_DRIVER  a FluidSynth audio driver; by default PulseAudio, then ALSA
//   TESSARY_AUDIO_FILE    the file the "file" driver writes (default fluidsynth.wav);
//                         when it names anything but a regular file (a FIFO, a
//                         device, a socket) that driver is not used
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mci.h"

namespace platform {

namespace drives {
class ReadableFile;
}

inline constexpr double kSequencerSampleRateHz = 44100.0;

// The SoundFont the sequencer plays with.
std::filesystem::path SequencerSoundFontPath();

// The FluidSynth audio drivers a device tries, in order.
std::vector<std::string> SequencerDriverCandidates();

// Whether a PulseAudio (or PipeWire) server answers, asked without letting
// the client library start a daemon of its own: a failed connection from the
// audio driver would.
bool PulseServerAnswers();

// True when `path` is a regular file (anything else is refused without
// waiting on it) that starts with a RIFF header of form "sfbk" whose
// size covers the whole file: a cheap look before a load that takes far
// longer.
bool LooksLikeSoundFont(const std::filesystem::path& path);

// The bytes of `path` when it is a regular file of at most
// kMaxMidiFileSizeBytes that holds a Standard MIDI File; `error` tells why not:
// MCIERR_FILE_NOT_FOUND (missing, a directory, unreadable) or
// MCIERR_INVALID_FILE.
std::optional<std::vector<std::uint8_t>> ReadMidiFile(const std::filesystem::path& path,
                                                      MCIERROR* error);

// The same for a file opened on a drive: MCIERR_FILE_NOT_FOUND when it
// cannot be read, MCIERR_INVALID_FILE when it is too large, grows while read
// or holds no Standard MIDI File.
std::optional<std::vector<std::uint8_t>> ReadMidiFile(drives::ReadableFile& file, MCIERROR* error);

// Renders a MIDI file with a SoundFont as fast as the machine allows, with
// the settings the device plays with, and gives interleaved stereo samples
// at kSequencerSampleRateHz: the whole tune, until its last notes have died
// away (the player adds two seconds for reverb). Nothing when the file, the
// SoundFont or the synthesizer fails.
std::optional<std::vector<float>> RenderMidiOffline(const std::filesystem::path& midi_path,
                                                    const std::filesystem::path& soundfont_path);

struct FluidSynthLibrary;
struct SequencerEngine;

// One open device. Opening checks the file and the SoundFont's header and
// makes sure of the audio output: it claims it at once, or, for a
// PulseAudio server that answered, leaves the connection to a thread of the
// device's own. That thread then waits for the synthesizer and the SoundFont
// (see SynthPreparation) and adds the tune, so that neither open nor play
// waits for that. A play before the load has finished starts the tune as
// soon as it has; the output gets nothing before the tune starts.
class SequencerDevice {
public:
    enum class Mode { kNotReady, kPlaying, kStopped };

    // A device for the MIDI file at host path `midi_path`, or nothing with
    // `error` set: MCIERR_FILE_NOT_FOUND, MCIERR_INVALID_FILE, MCIERR_SEQ_NOMIDIPRESENT
    // (no usable SoundFont), MCIERR_HARDWARE (no audio output could be opened,
    // or FluidSynth is not installed) or MCIERR_OUT_OF_MEMORY.
    static std::unique_ptr<SequencerDevice> Open(const std::filesystem::path& midi_path,
                                                 MCIERROR* error);
    // The same for the bytes of a Standard MIDI File already read and checked.
    static std::unique_ptr<SequencerDevice> Open(std::vector<std::uint8_t> midi_bytes,
                                                 MCIERROR* error);

    // Silences and releases everything; a SoundFont load under way is left
    // to end on its own.
    ~SequencerDevice();
    SequencerDevice(const SequencerDevice&) = delete;
    SequencerDevice& operator=(const SequencerDevice&) = delete;

    // Starts or resumes the tune; after its end, starts it again.
    MCIERROR Play();
    // Pauses the tune where it is and silences it.
    MCIERROR Stop();
    // kNotReady while the SoundFont loads (or after it failed to load).
    Mode GetMode() const;

    // Waits until the SoundFont load has ended, for at most `timeout_ms`;
    // true when it has.
    bool WaitUntilLoaded(int timeout_ms) const;

private:
    enum class LoadState { kLoading, kReady, kFailed };

    explicit SequencerDevice(const FluidSynthLibrary& fluid);
    void Load();
    void StartPlayerLocked();

    std::unique_ptr<SequencerEngine> engine_;
    std::vector<std::uint8_t> midi_bytes_;
    std::thread loader_;

    mutable std::mutex mutex_;
    mutable std::condition_variable loaded_;
    LoadState load_state_ = LoadState::kLoading;
    bool play_requested_ = false;
    bool paused_ = false;  // stopped by a command, not by the tune's end
    bool output_opened_by_loader_ = false;
};

}  // namespace platform
