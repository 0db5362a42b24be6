// SPDX-License-Identifier: GPL-3.0-or-later
// A Media Control Interface in the manner of Windows' mciSendStringA, with a
// "sequencer" device that plays MIDI files (Standard MIDI Files, bare or in
// a RIFF MIDI file) through FluidSynth.
//
// Commands (devices are addressed only by alias):
//   open "<path>" type sequencer alias <name>
//   play <alias>      stop <alias>      close <alias>
//   status <alias> mode      -> "not ready", "playing" or "stopped"
// Every device still open when the process ends is closed, so the sound
// stops with the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using MCIERROR = std::uint32_t;

inline constexpr MCIERROR MCIERR_NO_ERROR = 0;
// The error numbers Windows gives (MCIERR_BASE 256 plus an offset), so that
// a result reads the same to anyone who knows them.
inline constexpr MCIERROR MCIERR_INVALID_DEVICE_ID = 257;
inline constexpr MCIERROR MCIERR_UNRECOGNIZED_KEYWORD = 259;
inline constexpr MCIERROR MCIERR_UNRECOGNIZED_COMMAND = 261;
inline constexpr MCIERROR MCIERR_HARDWARE = 262;
inline constexpr MCIERROR MCIERR_INVALID_DEVICE_NAME = 263;
inline constexpr MCIERROR MCIERR_OUT_OF_MEMORY = 264;
inline constexpr MCIERROR MCIERR_CANNOT_LOAD_DRIVER = 266;
inline constexpr MCIERROR MCIERR_MISSING_COMMAND_STRING = 267;
inline constexpr MCIERROR MCIERR_PARAM_OVERFLOW = 268;
inline constexpr MCIERROR MCIERR_MISSING_STRING_ARGUMENT = 269;
inline constexpr MCIERROR MCIERR_MISSING_PARAMETER = 273;
inline constexpr MCIERROR MCIERR_UNSUPPORTED_FUNCTION = 274;
inline constexpr MCIERROR MCIERR_FILE_NOT_FOUND = 275;
inline constexpr MCIERROR MCIERR_DEVICE_NOT_READY = 276;
inline constexpr MCIERROR MCIERR_DUPLICATE_ALIAS = 289;
inline constexpr MCIERROR MCIERR_NO_CLOSING_QUOTE = 294;
inline constexpr MCIERROR MCIERR_DUPLICATE_FLAGS = 295;
inline constexpr MCIERROR MCIERR_INVALID_FILE = 296;
inline constexpr MCIERROR MCIERR_EXTRA_CHARACTERS = 305;
inline constexpr MCIERROR MCIERR_DEVICE_NOT_INSTALLED = 306;
inline constexpr MCIERROR MCIERR_SEQ_NOMIDIPRESENT = 343;

// Sends one command. `return_buffer` (may be null when `return_length` is 0)
// receives the command's result text, always terminated. `callback_window` is
// accepted for the signature's sake; notification is not supported.
MCIERROR mciSendStringA(const char* command, char* return_buffer, std::uint32_t return_length,
                        void* callback_window);

// Starts getting a sequencer device ready on a thread of its own: FluidSynth
// loaded and a synthesizer made for the SoundFont (TESSARY_SOUNDFONT, read
// now), so that a device opened later finds that done or under way instead
// of doing all of it then; the device then has the SoundFont's presets its
// tune can select, and their instruments' samples, to load. Meant for the very start of a
// program that is likely to play a tune (whether it is, is the caller's to
// judge), once its current directory is set: it starts no sound server,
// opens no audio output and prints nothing; what no device takes is dropped
// with the process. Only the first call in a process does anything.
void PrepareSequencer();

// `path` between double quotes, or nothing when the path holds a character
// (a double quote, a control character) that would change the command.
std::optional<std::string> QuoteMciPath(std::string_view path);

// Questions about the sequencer device that a report of what a run would do
// asks. None of them plays a note or writes a file.

// What `open "<dos_path>" type sequencer` says of the file alone, before
// any sound is involved: MCIERR_NO_ERROR for a tune the device takes,
// MCIERR_FILE_NOT_FOUND or MCIERR_INVALID_FILE otherwise; and, for one it
// takes, whether it is a RIFF MIDI file (the device plays its "data" chunk)
// rather than a Standard MIDI File as it is.
struct SequencerFileCheck {
    MCIERROR error = MCIERR_NO_ERROR;
    bool riff = false;
};
SequencerFileCheck CheckSequencerFile(std::string_view dos_path);

// The SoundFont the device plays with (TESSARY_SOUNDFONT or the default),
// and whether FluidSynth loads it as the device does.
struct SoundFontCheck {
    enum class Result { kLoads, kMissing, kNotASoundFont, kNoFluidSynth, kDoesNotLoad };
    std::string path;
    Result result = Result::kLoads;
};
SoundFontCheck CheckSequencerSoundFont();

// The audio drivers the device tries, in its order, and how each fared; the
// device plays through the one chosen, the last tried. The check opens that
// driver and closes it at once (silence is all it hears), except a driver
// whose output is a file, which opening would create: that one is chosen
// but not opened.
struct AudioDriverTrial {
    std::string driver;
    bool opened = false;
    bool chosen = false;
    std::string why_not;  // for one not opened
};
struct AudioOutputCheck {
    bool fluidsynth_found = false;
    std::vector<AudioDriverTrial> trials;
};
AudioOutputCheck CheckSequencerAudioOutput();

}  // namespace platform
