#include "midi_file.h"

#include <cstring>
#include <optional>

namespace platform {
namespace {

// Reads the file front to back; every read is checked against the end, so a
// false length anywhere ends the check instead of the read.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - position_; }
    bool at_end() const { return position_ == bytes_.size(); }

    std::optional<std::uint8_t> Byte() {
        if (at_end()) {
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

    // A variable-length quantity: at most four bytes, seven bits each.
    std::optional<std::uint32_t> VariableLength() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const auto byte = Byte();
            if (!byte) {
                return std::nullopt;
            }
            value = (value << 7) | (*byte & 0x7Fu);
            if ((*byte & 0x80u) == 0) {
                return value;
            }
        }
        return std::nullopt;
    }

    bool Skip(std::uint64_t size_bytes) {
        if (size_bytes > remaining()) {
            return false;
        }
        position_ += static_cast<std::size_t>(size_bytes);
        return true;
    }

    bool Tag(const char (&tag)[5]) {
        if (remaining() < 4 || std::memcmp(bytes_.data() + position_, tag, 4) != 0) {
            return false;
        }
        position_ += 4;
        return true;
    }

    // The next `size_bytes` bytes as a reader of their own.
    std::optional<Reader> Sub(std::size_t size_bytes) {
        if (size_bytes > remaining()) {
            return std::nullopt;
        }
        Reader sub(bytes_.subspan(position_, size_bytes));
        position_ += size_bytes;
        return sub;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

constexpr std::uint8_t kMetaEvent = 0xFF;
constexpr std::uint8_t kSysEx = 0xF0;
constexpr std::uint8_t kSysExContinuation = 0xF7;
constexpr std::uint8_t kEndOfTrack = 0x2F;

// Data bytes after a channel status byte (0x80 to 0xEF).
int ChannelDataBytes(std::uint8_t status) {
    const std::uint8_t kind = status & 0xF0;
    return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
}

// The meta events whose length the format fixes; a wrong one makes the
// player refuse the whole file.
bool MetaLengthFits(std::uint8_t type, std::uint32_t length) {
    switch (type) {
        case kEndOfTrack:
            return length == 0;
        case 0x51:  // set tempo
            return length == 3;
        case 0x54:  // SMPTE offset
            return length == 5;
        case 0x58:  // time signature
            return length == 4;
        case 0x59:  // key signature
            return length == 2;
        default:
            return true;
    }
}

bool IsTrackWellFormed(Reader track) {
    std::optional<std::uint8_t> running_status;
    while (!track.at_end()) {
        if (!track.VariableLength()) {  // delta time
            return false;
        }
        const auto first = track.Byte();
        if (!first) {
            return false;
        }
        std::uint8_t status = *first;
        int data_bytes_left = 0;
        if (status < 0x80) {
            // Running status: this byte is the first data byte.
            if (!running_status) {
                return false;
            }
            status = *running_status;
            data_bytes_left = ChannelDataBytes(status) - 1;
        } else if (status < 0xF0) {
            running_status = status;
            data_bytes_left = ChannelDataBytes(status);
        } else if (status == kSysEx || status == kSysExContinuation) {
            running_status.reset();
            const auto length = track.VariableLength();
            if (!length || !track.Skip(*length)) {
                return false;
            }
            continue;
        } else if (status == kMetaEvent) {
            running_status.reset();
            const auto type = track.Byte();
            const auto length = type ? track.VariableLength() : std::nullopt;
            if (!length || !MetaLengthFits(*type, *length) || !track.Skip(*length)) {
                return false;
            }
            if (*type == kEndOfTrack) {
                return true;  // whatever follows in the chunk is never read
            }
            continue;
        } else {
            return false;  // system common and real-time messages have no place in a file
        }
        if (!track.Skip(static_cast<std::uint64_t>(data_bytes_left))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsStandardMidiFile(std::span<const std::uint8_t> bytes) {
    Reader file(bytes);
    if (!file.Tag("MThd") || file.BigEndian(4) != 6u) {
        return false;
    }
    const auto format = file.BigEndian(2);
    const auto track_count = file.BigEndian(2);
    const auto division = file.BigEndian(2);
    if (!format || *format > 2 || !track_count || *track_count == 0 ||
        *track_count > kMaxMidiTracks || !division || *division == 0 ||
        (*division & 0x8000u) != 0) {
        return false;
    }

    std::uint32_t tracks_found = 0;
    while (tracks_found < *track_count) {
        const bool is_track = file.Tag("MTrk");
        if (!is_track) {
            // Any other chunk is skipped, but its tag must be text.
            for (int i = 0; i < 4; ++i) {
                const auto c = file.Byte();
                if (!c || *c < 0x20 || *c > 0x7E) {
                    return false;
                }
            }
        }
        const auto length = file.BigEndian(4);
        if (!length) {
            return false;
        }
        const auto body = file.Sub(*length);
        if (!body) {
            return false;
        }
        if (is_track) {
            if (!IsTrackWellFormed(*body)) {
                return false;
            }
            ++tracks_found;
        }
    }
    return true;
}

}  // namespace platform
