// SPDX-License-Identifier: GPL-3.0-or-later
#include "midi_track.h"

namespace platform {
namespace {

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

}  // namespace

bool MidiTrackReader::Byte(std::uint8_t* byte) {
    if (position_ == body_.size()) {
        return false;
    }
    *byte = body_[position_++];
    return true;
}

// A variable-length quantity: at most four bytes, seven bits each.
bool MidiTrackReader::VariableLength(std::uint32_t* value) {
    *value = 0;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t byte = 0;
        if (!Byte(&byte)) {
            return false;
        }
        *value = (*value << 7) | (byte & 0x7Fu);
        if ((byte & 0x80u) == 0) {
            return true;
        }
    }
    return false;
}

bool MidiTrackReader::Skip(std::uint32_t size_bytes) {
    if (size_bytes > body_.size() - position_) {
        return false;
    }
    position_ += size_bytes;
    return true;
}

MidiTrackReader::Result MidiTrackReader::Next(MidiEvent* event) {
    if (malformed_) {
        return Result::kMalformed;
    }
    if (ended_ || position_ == body_.size()) {
        ended_ = true;
        return Result::kEnd;
    }
    // Every way out below that is not an event is a malformed one.
    malformed_ = true;
    *event = MidiEvent{};
    std::uint8_t first = 0;
    if (!VariableLength(&event->delta_ticks) || !Byte(&first)) {
        return Result::kMalformed;
    }
    int data_bytes = 0;
    if (first < 0x80) {
        // Running status: this byte is the first data byte.
        if (running_status_ == 0) {
            return Result::kMalformed;
        }
        event->status = running_status_;
        event->data1 = first;
        data_bytes = ChannelDataBytes(running_status_) - 1;
    } else if (first < 0xF0) {
        running_status_ = first;
        event->status = first;
        std::uint8_t data1 = 0;
        if (!Byte(&data1)) {
            return Result::kMalformed;
        }
        event->data1 = data1;
        data_bytes = ChannelDataBytes(first) - 1;
    } else if (first == kSysEx || first == kSysExContinuation) {
        running_status_ = 0;
        event->status = first;
        std::uint32_t length = 0;
        if (!VariableLength(&length) || !Skip(length)) {
            return Result::kMalformed;
        }
        malformed_ = false;
        return Result::kEvent;
    } else if (first == kMetaEvent) {
        running_status_ = 0;
        event->status = first;
        std::uint32_t length = 0;
        if (!Byte(&event->meta_type) || !VariableLength(&length) ||
            !MetaLengthFits(event->meta_type, length) || !Skip(length)) {
            return Result::kMalformed;
        }
        ended_ = event->meta_type == kEndOfTrack;
        malformed_ = false;
        return Result::kEvent;
    } else {
        return Result::kMalformed;  // system common and real-time messages have no place in a file
    }
    if (data_bytes == 1) {
        std::uint8_t data2 = 0;
        if (!Byte(&data2)) {
            return Result::kMalformed;
        }
        event->data2 = data2;
    }
    malformed_ = false;
    return Result::kEvent;
}

}  // namespace platform
