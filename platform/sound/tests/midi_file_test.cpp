// SPDX-License-Identifier: GPL-3.0-or-later
#include "midi_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tune_fixtures.h"

namespace {

using test_support::BigEndian;
using test_support::Chunk;
using test_support::kEndOfTrack;
using test_support::MidiHeader;
using test_support::NotesTrack;
using test_support::SmallTune;

// Feeds byte strings built in memory to the two functions that recognise MIDI files, and compares
// their verdicts with tables of good and damaged input. Small helpers wrap events in a track chunk
// and put a header before it, so that a case spells out only the bytes it is about. The strict
// check is tested on bare files, the finder also on RIFF wrappers and on the bytes it hands back.
// Two more tests cut a tune at every length and damage it at random, to show that no input makes
// the check read outside its bytes.
bool Check(const std::string& bytes) {
    // A copy of exactly the given size, so that AddressSanitizer sees any
    // read past the end.
    const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    return platform::IsStandardMidiFile(copy);
}

// Adds no End of Track: a case appends kEndOfTrack itself, or leaves it out to test a track that
// just stops.
std::string Track(const std::string& events) {
    return Chunk("MTrk", events);
}

// A format 0 header that announces one track, followed by that track, so a case that fails does so
// because of its events.
std::string OneTrack(const std::string& events) {
    return MidiHeader(0, 1) + Track(events);
}

struct Case {
    const char* name;
    std::string bytes;
    // The verdict expected of the strict check. A RIFF wrapper is false here even around a good
    // tune, since only FindStandardMidiFile unwraps it.
    bool valid;
};

TEST(IsStandardMidiFile, TellsTunesFromOtherBytes) {
    const std::string tune = SmallTune();
    // Delta time 0, note on (0x90), key 60, velocity 100. The length is given because the first
    // byte is a NUL, at which a plain literal would end and leave an empty string; the other event
    // strings give theirs for the same reason.
    const std::string note = std::string("\x00\x90\x3C\x64", 4);
    // Some rows turn on single bytes. In "running status", 10 40 64 is a delta of 16, key 64 and
    // velocity 100 under the 0x90 before it; after a meta event there is no status to carry on, so
    // the same form is refused. F8 is accepted as the one data byte of an F7 escape but refused as
    // an event of its own. A division of 0xE728 has its top bit set, which marks SMPTE time. The
    // delta 81 81 81 81 01 runs to five bytes, where the format allows four.
    const Case cases[] = {
        {"a tune of one track", tune, true},
        {"format 1, two tracks",
         MidiHeader(1, 2) + Track(NotesTrack(2, 240)) + Track(NotesTrack(2, 240, 1, 40)), true},
        {"format 2", MidiHeader(2, 1) + Track(NotesTrack(1, 240)), true},
        {"an unknown chunk before the track is skipped",
         MidiHeader(0, 1) + Chunk("XFIH", "abc") + Track(NotesTrack(1, 240)), true},
        {"bytes after the last track are ignored", tune + "garbage", true},
        {"a track without End of Track ends with its chunk", OneTrack(note), true},
        {"bytes after End of Track inside the chunk are not read",
         OneTrack(kEndOfTrack + "\xF8\xF8"), true},
        {"running status", OneTrack(note + std::string("\x10\x40\x64", 3) + kEndOfTrack), true},
        {"sysex and escaped bytes",
         OneTrack(std::string("\x00\xF0\x03\x7E\x09\xF7\x00\xF7\x01\xF8", 10) + kEndOfTrack), true},
        {"SMPTE division is not played", MidiHeader(0, 1, 0xE728) + Track(NotesTrack(1, 240)),
         false},

        {"empty", "", false},
        {"the header tag alone", "MThd", false},
        {"header without tracks", MidiHeader(0, 1), false},
        {"header length 5", "MThd" + BigEndian(5, 4) + std::string("\0\0\0\1\1", 5), false},
        {"header length 8",
         "MThd" + BigEndian(8, 4) + std::string("\0\0\0\1\1\xE0\0\0", 8) + Track(kEndOfTrack),
         false},
        {"format 3", MidiHeader(3, 1) + Track(kEndOfTrack), false},
        {"no tracks announced", MidiHeader(0, 0) + Track(kEndOfTrack), false},
        {"more tracks announced than present", MidiHeader(1, 2) + Track(kEndOfTrack), false},
        {"more tracks than the player takes", MidiHeader(1, 129), false},
        {"division 0", MidiHeader(0, 1, 0) + Track(kEndOfTrack), false},
        {"track length past the end", MidiHeader(0, 1) + "MTrk" + BigEndian(100, 4) + kEndOfTrack,
         false},
        {"track length 4 GiB", MidiHeader(0, 1) + "MTrk" + BigEndian(0xFFFFFFFF, 4) + kEndOfTrack,
         false},
        {"unknown chunk running past the end",
         MidiHeader(0, 1) + "XFIH" + BigEndian(0x7FFFFFFF, 4) + Track(kEndOfTrack), false},
        {"chunk tag that is not text",
         MidiHeader(0, 1) + Chunk(std::string("\x01\x02\x03\x04", 4), "") + Track(kEndOfTrack),
         false},
        {"running status without a status before it",
         OneTrack(std::string("\x00\x3C\x64", 3) + kEndOfTrack), false},
        {"running status after a meta event",
         OneTrack(std::string("\x00\xFF\x01\x00\x00\x3C\x64", 7) + kEndOfTrack), false},
        {"delta time of five bytes", OneTrack(std::string("\x81\x81\x81\x81\x01\xFF\x2F\x00", 8)),
         false},
        {"note cut by the end of its chunk", OneTrack(std::string("\x00\x90\x3C", 3)), false},
        {"tempo of two bytes", OneTrack(std::string("\x00\xFF\x51\x02\x07\xA1", 6) + kEndOfTrack),
         false},
        {"End of Track with data", OneTrack(std::string("\x00\xFF\x2F\x01\x00", 5)), false},
        {"sysex longer than its track", OneTrack(std::string("\x00\xF0\x7F\x01", 4)), false},
        {"real-time message in a file", OneTrack(std::string("\x00\xF8", 2) + kEndOfTrack), false},
        {"a bitmap renamed", test_support::BitmapBytes(), false},
        {"a RIFF-wrapped MIDI file", Chunk("RIFF", "RMID" + Chunk("data", tune)), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Check(c.bytes), c.valid) << c.name;
    }
}

TEST(FindStandardMidiFile, TakesATuneBareOrInARiffMidiFile) {
    using platform::MidiFileKind;
    using test_support::RiffChunk;
    using test_support::RiffMidi;
    const std::string tune = SmallTune();
    const std::string odd_tune = tune + "x";  // an odd size: the chunk is padded
    // An INAM entry of 6 bytes, its size little-endian as RIFF has it: "Waltz" and a NUL. The
    // explicit length of 10 is 4 for the size and 6 for the text, and keeps the NULs.
    const std::string info = RiffChunk("LIST", "INFOINAM" + std::string("\x06\0\0\0Waltz\0", 10));
    // The damaged rows below cut this string at fixed places: the form's size is at bytes 4 to 7,
    // "RMID" at 8, "data" at 12, the data's size at 16 to 19, and the tune starts at 20. A correct
    // form size is the file's length less 8, so writing the full length there claims 8 bytes too
    // many.
    const std::string riff = RiffMidi(tune, info);
    const struct {
        const char* name;
        std::string bytes;
        std::optional<MidiFileKind> kind;  // nothing: refused
        std::string smf;                   // what the player is given
    } cases[] = {
        {"a Standard MIDI File", tune, MidiFileKind::kStandard, tune},
        {"a RIFF MIDI file", RiffMidi(tune), MidiFileKind::kRiff, tune},
        {"with an INFO list after the data", riff, MidiFileKind::kRiff, tune},
        {"with a chunk before the data", RiffChunk("RIFF", "RMID" + info + RiffChunk("data", tune)),
         MidiFileKind::kRiff, tune},
        {"data of odd size, padded", RiffMidi(odd_tune, info), MidiFileKind::kRiff, odd_tune},
        {"the first of two data chunks",
         RiffChunk("RIFF", "RMID" + RiffChunk("data", tune) + RiffChunk("data", "other")),
         MidiFileKind::kRiff, tune},
        {"bytes after the form are ignored", riff + "trailing", MidiFileKind::kRiff, tune},

        {"truncated in the data", riff.substr(0, 40), std::nullopt, ""},
        {"truncated in the list after the data", riff.substr(0, riff.size() - 4), std::nullopt, ""},
        {"the header alone", riff.substr(0, 12), std::nullopt, ""},
        {"form size past the end of the file",
         "RIFF" + test_support::LittleEndian32(static_cast<std::uint32_t>(riff.size())) +
             riff.substr(8),
         std::nullopt, ""},
        {"data chunk size past the end of the form",
         "RIFF" + riff.substr(4, 12) +
             test_support::LittleEndian32(static_cast<std::uint32_t>(tune.size() + 100)) +
             riff.substr(20),
         std::nullopt, ""},
        {"data chunk size of 4 GiB",
         riff.substr(0, 16) + test_support::LittleEndian32(0xFFFFFFFF) + riff.substr(20),
         std::nullopt, ""},
        {"no data chunk", RiffChunk("RIFF", "RMID" + info), std::nullopt, ""},
        {"no chunks at all", RiffChunk("RIFF", "RMID"), std::nullopt, ""},
        {"a chunk header cut short", RiffChunk("RIFF", "RMID" + RiffChunk("data", tune) + "LI"),
         std::nullopt, ""},
        {"data that is no tune", RiffMidi("not a tune"), std::nullopt, ""},
        {"data holding a truncated tune", RiffMidi(tune.substr(0, tune.size() - 3)), std::nullopt,
         ""},
        {"another RIFF form", RiffChunk("RIFF", "WAVE" + RiffChunk("data", tune)), std::nullopt,
         ""},
        {"a RIFF inside a RIFF", RiffMidi(RiffMidi(tune)), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> copy(c.bytes.begin(), c.bytes.end());
        const auto found = platform::FindStandardMidiFile(copy);
        // An assertion, not an expectation: the lines below dereference c.kind whenever something
        // was found, which is only valid if both are set.
        ASSERT_EQ(found.has_value(), c.kind.has_value());
        if (found) {
            EXPECT_EQ(found->kind, *c.kind);
            // Compares the length as well as the bytes, so a RIFF header, a pad byte or a
            // following chunk handed to the player would fail here. For the tune of odd size the
            // result ends with its "x", without the padding.
            EXPECT_EQ(std::string(found->smf.begin(), found->smf.end()), c.smf);
        }
    }
}

TEST(IsStandardMidiFile, RefusesEveryTruncation) {
    // Two tracks are announced, so even a cut exactly between them, which leaves a complete first
    // track, has to be refused.
    const std::string tune =
        MidiHeader(1, 2) + Track(NotesTrack(3, 240)) + Track(NotesTrack(2, 120, 9, 0));
    // The whole tune must pass first; otherwise the refusals below would prove nothing about the
    // cuts.
    ASSERT_TRUE(Check(tune));
    for (std::size_t size = 0; size < tune.size(); ++size) {
        EXPECT_FALSE(Check(tune.substr(0, size))) << "cut to " << size << " bytes";
    }
}

// Damaged copies of a tune: whatever the verdict, the check must stay inside
// the bytes it was given (the sanitizer build sees it if not).
TEST(IsStandardMidiFile, SurvivesDamagedFiles) {
    const std::string tune = MidiHeader(1, 2) + Chunk("XFIH", "meta") +
                             Track(NotesTrack(4, 240) + std::string("\x00\xF0\x02\x01\xF7", 5)) +
                             Track(NotesTrack(2, 96, 9));
    // A fixed seed gives the same damage in every run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string damaged = tune;
        // One to four edits, each made on the result of the one before.
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % damaged.size();
            switch (random() % 3) {
                case 0:
                    damaged[at] = static_cast<char>(random());
                    break;
                case 1:
                    // Removes 1 to 8 bytes. Near the end erase takes just what is there, and since
                    // at is below the size it cannot throw.
                    damaged.erase(at, 1 + random() % 8);
                    break;
                default:
                    damaged.insert(at, 1, static_cast<char>(random()));
                    break;
            }
            // The next edit takes its position modulo the size, which must not be 0; one byte is
            // enough to go on with.
            if (damaged.empty()) {
                damaged = "M";
            }
        }
        (void)Check(damaged);
    }
}

}  // namespace
