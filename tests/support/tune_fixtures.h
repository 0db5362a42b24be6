// SPDX-License-Identifier: GPL-3.0-or-later
// Test support for the tune tests: tiny Standard MIDI Files built in code,
// and a reader for the WAV files FluidSynth writes, to tell sound from
// silence.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace test_support {

// The SoundFont the tests play with: small, so loading it takes no time.
inline constexpr const char* kTestSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

inline std::string BigEndian(std::uint32_t value, int size_bytes) {
    std::string bytes;
    for (int i = size_bytes - 1; i >= 0; --i) {
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
    }
    return bytes;
}

inline std::string VariableLength(std::uint32_t value) {
    std::string bytes(1, static_cast<char>(value & 0x7Fu));
    while ((value >>= 7) != 0) {
        bytes.insert(bytes.begin(), static_cast<char>(0x80u | (value & 0x7Fu)));
    }
    return bytes;
}

inline std::string Chunk(const std::string& tag, const std::string& body) {
    return tag + BigEndian(static_cast<std::uint32_t>(body.size()), 4) + body;
}

inline std::string MidiHeader(int format, int track_count, int division = 480) {
    return Chunk("MThd", BigEndian(static_cast<std::uint32_t>(format), 2) +
                             BigEndian(static_cast<std::uint32_t>(track_count), 2) +
                             BigEndian(static_cast<std::uint32_t>(division), 2));
}

inline const std::string kEndOfTrack = std::string("\x00\xFF\x2F\x00", 4);

// A track body: a program change, then `note_count` notes of
// `ticks_per_note` each on `channel` (at the default 120 beats a minute and
// 480 ticks a beat, 480 ticks last half a second), then End of Track.
inline std::string NotesTrack(int note_count, int ticks_per_note, int channel = 0,
                              int program = 0) {
    const char status_on = static_cast<char>(0x90 | channel);
    const char status_off = static_cast<char>(0x80 | channel);
    std::string body;
    body += std::string("\x00", 1) + static_cast<char>(0xC0 | channel) + static_cast<char>(program);
    const int keys[] = {60, 64, 67, 72};
    for (int i = 0; i < note_count; ++i) {
        const char key = static_cast<char>(keys[i % 4]);
        body += std::string("\x00", 1) + status_on + key + '\x64';
        body += VariableLength(static_cast<std::uint32_t>(ticks_per_note)) + status_off + key +
                std::string("\x00", 1);
    }
    return body + kEndOfTrack;
}

// A whole tune of one track, format 0.
inline std::string SmallTune(int note_count = 3, int ticks_per_note = 240) {
    return MidiHeader(0, 1) + Chunk("MTrk", NotesTrack(note_count, ticks_per_note));
}

inline std::string LittleEndian32(std::uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
    }
    return bytes;
}

// A RIFF chunk: its tag, its size (little-endian) and its body, padded to an
// even length.
inline std::string RiffChunk(const std::string& tag, const std::string& body) {
    return tag + LittleEndian32(static_cast<std::uint32_t>(body.size())) + body +
           (body.size() % 2 != 0 ? std::string(1, '\0') : std::string());
}

// A RIFF MIDI file as Windows saves one: form "RMID" with the Standard MIDI
// File in its "data" chunk, then `more_chunks` (an INFO list, say).
inline std::string RiffMidi(const std::string& smf, const std::string& more_chunks = "") {
    return RiffChunk("RIFF", "RMID" + RiffChunk("data", smf) + more_chunks);
}

// The start of a Windows bitmap: what a picture renamed to *.MID holds.
inline std::string BitmapBytes() {
    std::string bmp = "BM" + std::string(52, '\0');
    bmp[10] = 54;
    bmp[14] = 40;
    return bmp + std::string(16, '\x7F');
}

// The samples of a 16-bit PCM or 32-bit float WAV file as floats in -1..1
// (channels interleaved), or nothing when the file is not such a WAV file.
inline std::optional<std::vector<float>> ReadWavSamples(const std::filesystem::path& path) {
    const std::string bytes = ReadFile(path);
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return std::nullopt;
    }
    int format = 0;
    int bits = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string tag = bytes.substr(at, 4);
        const std::size_t size = u32(at + 4);
        const std::size_t body = at + 8;
        if (size > bytes.size() - body) {
            return std::nullopt;
        }
        if (tag == "fmt " && size >= 16) {
            format = static_cast<unsigned char>(bytes[body]) |
                     static_cast<unsigned char>(bytes[body + 1]) << 8;
            bits = static_cast<unsigned char>(bytes[body + 14]) |
                   static_cast<unsigned char>(bytes[body + 15]) << 8;
        } else if (tag == "data") {
            std::vector<float> samples;
            if (format == 1 && bits == 16) {
                for (std::size_t i = body; i + 1 < body + size; i += 2) {
                    const auto value =
                        static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                  static_cast<unsigned char>(bytes[i + 1]) << 8);
                    samples.push_back(static_cast<float>(value) / 32768.0f);
                }
            } else if (format == 3 && bits == 32) {
                for (std::size_t i = body; i + 3 < body + size; i += 4) {
                    const std::uint32_t raw = u32(i);
                    float value = 0;
                    std::memcpy(&value, &raw, sizeof value);
                    samples.push_back(value);
                }
            } else {
                return std::nullopt;
            }
            return samples;
        }
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

// Waits until the file at `path` holds `audio_seconds` more of 16-bit stereo
// audio (at 44100 Hz) than it did at the call: a device writing in real
// time has then played that long. False when that does not happen within a
// generous while.
inline bool WaitForMoreAudio(const std::filesystem::path& path, double audio_seconds) {
    std::error_code error;
    const std::uintmax_t start = std::filesystem::file_size(path, error);
    const auto wanted =
        static_cast<std::uintmax_t>(audio_seconds * 44100 * 4) + (error ? 0 : start);
    for (int i = 0; i < 2000; ++i) {
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        if (!error && size >= wanted) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Raw signed 16-bit little-endian samples, as a recorder writes them.
inline std::vector<float> RawS16Samples(const std::string& bytes) {
    std::vector<float> samples;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto value = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                     static_cast<unsigned char>(bytes[i + 1]) << 8);
        samples.push_back(static_cast<float>(value) / 32768.0f);
    }
    return samples;
}

inline double Rms(const std::vector<float>& samples) {
    if (samples.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (float sample : samples) {
        sum += static_cast<double>(sample) * sample;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// A few piano notes at the synthesizer's default gain, even with seconds
// of silence around them, come out well above this; digital silence is 0.
inline constexpr double kSoundRms = 0.001;
inline constexpr double kSilenceRms = 0.0001;

}  // namespace test_support
