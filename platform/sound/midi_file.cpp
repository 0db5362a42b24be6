// SPDX-License-Identifier: GPL-3.0-or-later
#include "midi_file.h"

#include <cstring>

#include "midi_track.h"

namespace platform {
namespace {

// Reads the file front to back; every read is checked against the end, so a
// false length anywhere ends the check instead of the read.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - position_; }
    std::size_t position() const { return position_; }

    std::optional<std::uint8_t> Byte() {
        if (remaining() == 0) {
            return std::nullopt;
        }
        return bytes_[position_++];
    }

    std::optional<std::uint32_t> BigEndian(std::size_t size_bytes) {
        if (remaining() < size_bytes) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < size_bytes; ++i) {
            value = (value << 8) | bytes_[position_++];
        }
        return value;
    }

    std::optional<std::uint32_t> LittleEndian32() {
        if (remaining() < 4) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) {
            value = (value << 8) | bytes_[position_ + static_cast<std::size_t>(i)];
        }
        position_ += 4;
        return value;
    }

    bool Tag(const char (&tag)[5]) {
        if (remaining() < 4 || std::memcmp(bytes_.data() + position_, tag, 4) != 0) {
            return false;
        }
        position_ += 4;
        return true;
    }

    // The next `size_bytes` bytes, read past.
    std::optional<std::span<const std::uint8_t>> Take(std::uint64_t size_bytes) {
        if (size_bytes > remaining()) {
            return std::nullopt;
        }
        const auto taken = bytes_.subspan(position_, static_cast<std::size_t>(size_bytes));
        position_ += static_cast<std::size_t>(size_bytes);
        return taken;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

bool IsTrackWellFormed(std::span<const std::uint8_t> body) {
    MidiTrackReader track(body);
    MidiEvent event;
    for (;;) {
        switch (track.Next(&event)) {
            case MidiTrackReader::Result::kEvent:
                continue;
            case MidiTrackReader::Result::kEnd:
                return true;
            case MidiTrackReader::Result::kMalformed:
                return false;
        }
    }
}

// Walks the chunks after the header up to the last announced track; gives
// the track bodies, or nothing when the file is not one the player takes.
std::optional<std::vector<std::span<const std::uint8_t>>> ReadTracks(
    std::span<const std::uint8_t> bytes) {
    Reader file(bytes);
    if (!file.Tag("MThd") || file.BigEndian(4) != 6u) {
        return std::nullopt;
    }
    const auto format = file.BigEndian(2);
    const auto track_count = file.BigEndian(2);
    const auto division = file.BigEndian(2);
    if (!format || *format > 2 || !track_count || *track_count == 0 ||
        *track_count > kMaxMidiTracks || !division || *division == 0 ||
        (*division & 0x8000u) != 0) {
        return std::nullopt;
    }

    std::vector<std::span<const std::uint8_t>> tracks;
    while (tracks.size() < *track_count) {
        const bool is_track = file.Tag("MTrk");
        if (!is_track) {
            // Any other chunk is skipped, but its tag must be text.
            for (int i = 0; i < 4; ++i) {
                const auto c = file.Byte();
                if (!c || *c < 0x20 || *c > 0x7E) {
                    return std::nullopt;
                }
            }
        }
        const auto length = file.BigEndian(4);
        const auto body = length ? file.Take(*length) : std::nullopt;
        if (!body) {
            return std::nullopt;
        }
        if (is_track) {
            if (!IsTrackWellFormed(*body)) {
                return std::nullopt;
            }
            tracks.push_back(*body);
        }
    }
    return tracks;
}

// The contents of the first "data" chunk of a whole RIFF MIDI file.
std::optional<std::span<const std::uint8_t>> RiffMidiData(std::span<const std::uint8_t> bytes) {
    Reader file(bytes);
    if (!file.Tag("RIFF")) {
        return std::nullopt;
    }
    const auto form_size = file.LittleEndian32();
    // The form's size counts its type and its chunks.
    const auto form = form_size ? file.Take(*form_size) : std::nullopt;
    if (!form) {
        return std::nullopt;  // cut short, or a size past the file's end
    }
    Reader chunks(*form);
    if (!chunks.Tag("RMID")) {
        return std::nullopt;
    }
    std::optional<std::span<const std::uint8_t>> data;
    while (chunks.remaining() > 0) {
        const bool is_data = chunks.Tag("data");
        if (!is_data && !chunks.Take(4)) {
            return std::nullopt;
        }
        const auto size = chunks.LittleEndian32();
        const auto body = size ? chunks.Take(*size) : std::nullopt;
        if (!body) {
            return std::nullopt;
        }
        // Chunks start on even offsets; a pad byte the form has no room for
        // is forgiven at its very end.
        if ((*size & 1u) != 0 && chunks.remaining() > 0) {
            chunks.Take(1);
        }
        if (is_data && !data) {
            data = *body;
        }
    }
    return data;
}

}  // namespace

bool IsStandardMidiFile(std::span<const std::uint8_t> bytes) {
    return ReadTracks(bytes).has_value();
}

std::vector<std::span<const std::uint8_t>> MidiTrackBodies(std::span<const std::uint8_t> smf) {
    return ReadTracks(smf).value_or(std::vector<std::span<const std::uint8_t>>{});
}

std::optional<MidiFileContents> FindStandardMidiFile(std::span<const std::uint8_t> bytes) {
    if (IsStandardMidiFile(bytes)) {
        return MidiFileContents{MidiFileKind::kStandard, bytes};
    }
    const auto data = RiffMidiData(bytes);
    if (data && IsStandardMidiFile(*data)) {
        return MidiFileContents{MidiFileKind::kRiff, *data};
    }
    return std::nullopt;
}

}  // namespace platform
