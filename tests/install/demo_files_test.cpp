// SPDX-License-Identifier: GPL-3.0-or-later
// Checks the generated demo drive C: the bitmaps are boot-logo BMPs a Windows
// 95 machine would show, and the tunes are well-formed Standard MIDI Files.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Reads each demo file whole into a string and picks its fields out by offset, with Le for the
// little-endian BMP headers and Be for the big-endian MIDI chunks. ParseSmf does the work for the
// tunes: it throws on a malformed file and otherwise returns an Smf summary, so the tune tests
// judge only that summary. The parameterised tests look at one file at a time, the plain ones
// compare the files with each other, and the last test feeds ParseSmf damaged bytes. The tests
// share constants but no changing state.
const fs::path kProgramDir = fs::path(TESSARY_DEMO_DRIVE_C) / "TESSARY";

// "SUNRISE.BMP" -> "SUNRISE": test names allow no dots.
std::string FileStem(const testing::TestParamInfo<const char*>& info) {
    return fs::path(info.param).stem().string();
}

// Goes from the last byte to the first, so the byte at the highest offset becomes the most
// significant: 40 01 00 00 gives 0x140, which is 320. at() throws past the end, so a short file
// fails the test instead of reading stray memory. size must be at most 4, or the top bytes are
// shifted out.
std::uint32_t Le(const std::string& bytes, std::size_t offset, int size) {
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) {
        // Without the cast, a byte of 0x80 or more would be negative where char is signed, and the
        // OR would set the upper bits of v.
        v = v << 8 | static_cast<std::uint8_t>(bytes.at(offset + static_cast<std::size_t>(i)));
    }
    return v;
}

// The mirror of Le: the first byte is the most significant, so 01 E0 gives 480. The same limit of
// 4 bytes holds.
std::uint32_t Be(const std::string& bytes, std::size_t offset, int size) {
    std::uint32_t v = 0;
    for (int i = 0; i < size; ++i) {
        v = v << 8 | static_cast<std::uint8_t>(bytes.at(offset + static_cast<std::size_t>(i)));
    }
    return v;
}

// ---- Bitmaps --------------------------------------------------------------

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 400;
// File header, info header and 256 palette entries of 4 bytes: 14 + 40 + 1024 = 1078.
constexpr std::uint32_t kPixelOffset = 14 + 40 + 256 * 4;

const char* const kPictures[] = {"SUNRISE.BMP", "NIGHT.BMP", "HILLS.BMP", "AURORA.BMP"};

class DemoBitmap : public testing::TestWithParam<const char*> {};

TEST_P(DemoBitmap, IsA320x400EightBitBootLogo) {
    const std::string bmp = test_support::ReadFile(kProgramDir / GetParam());
    // BMP rows are padded to a multiple of 4 bytes. 320 is one already, so (320 + 3) / 4 * 4 stays
    // 320 and the file must be 1078 + 320 * 400 = 129078 bytes long.
    constexpr std::uint32_t kRowBytes = (kWidth + 3) / 4 * 4;
    // Has to stop the test on failure: the palette loop below indexes without a bounds check.
    ASSERT_EQ(bmp.size(), kPixelOffset + kRowBytes * kHeight);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(Le(bmp, 2, 4), bmp.size()) << "bfSize";
    EXPECT_EQ(Le(bmp, 6, 4), 0u) << "reserved";
    EXPECT_EQ(Le(bmp, 10, 4), kPixelOffset) << "bfOffBits";
    EXPECT_EQ(Le(bmp, 14, 4), 40u) << "BITMAPINFOHEADER size";
    EXPECT_EQ(Le(bmp, 18, 4), kWidth);
    EXPECT_EQ(Le(bmp, 22, 4), kHeight) << "positive height: bottom-up";
    EXPECT_EQ(Le(bmp, 26, 2), 1u) << "planes";
    EXPECT_EQ(Le(bmp, 28, 2), 8u) << "bits per pixel";
    EXPECT_EQ(Le(bmp, 30, 4), 0u) << "BI_RGB";
    // An uncompressed BMP may leave its image size at 0, so both spellings pass.
    const std::uint32_t image_bytes = Le(bmp, 34, 4);
    EXPECT_TRUE(image_bytes == 0 || image_bytes == kRowBytes * kHeight) << image_bytes;
    // Zero stands for the full palette of the bit depth, here 2^8 = 256 colours.
    const std::uint32_t colors_used = Le(bmp, 46, 4);
    EXPECT_TRUE(colors_used == 0 || colors_used == 256) << colors_used;
    for (std::size_t entry = 0; entry < 256; ++entry) {
        ASSERT_EQ(bmp[54 + entry * 4 + 3], 0) << "palette entry " << entry << " reserved byte";
    }
    // A real picture, not a flat fill: many palette entries in use.
    const std::set<char> used(bmp.begin() + kPixelOffset, bmp.end());
    EXPECT_GT(used.size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Pictures, DemoBitmap, testing::ValuesIn(kPictures), FileStem);

// The map is keyed by the pixel bytes. On a duplicate, emplace keeps the earlier entry, so
// it->second names the file that had these pixels first. Headers and palettes are left out: the
// same pixels under another palette still count as the same picture.
TEST(DemoBitmaps, ShowDifferentPictures) {
    std::map<std::string, std::string> pixels_seen;
    for (const char* name : kPictures) {
        const std::string bmp = test_support::ReadFile(kProgramDir / name);
        ASSERT_GT(bmp.size(), kPixelOffset);
        const auto [it, inserted] = pixels_seen.emplace(bmp.substr(kPixelOffset), name);
        EXPECT_TRUE(inserted) << name << " has the same pixels as " << it->second;
    }
}

// ---- Standard MIDI Files --------------------------------------------------

struct Smf {
    int track_count = 0;
    // Ticks per quarter note, never 0 in a summary that ParseSmf returns.
    std::uint32_t division = 0;
    std::vector<std::uint32_t> tempos_us;  // per quarter note, in file order
    // Sharps as a positive or flats as a negative count, then 0 for major or 1 for minor.
    std::vector<std::pair<int, int>> key_signatures;
    std::set<int> programs;
    std::set<int> channels_with_notes;
    int notes = 0;
    // Playing time up to the last tick of the longest track.
    double seconds = 0;
};

// Each byte gives seven bits, highest first, and a set top bit says that another byte follows: 81
// 48 gives 1 * 128 + 72 = 200. pos is left behind the last byte read. Four bytes make 28 bits, so
// v cannot overflow. end is the chunk's end, so a number cannot borrow bytes from the next chunk.
std::uint32_t VarLen(const std::string& b, std::size_t& pos, std::size_t end) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= end) {
            throw std::runtime_error("variable-length number runs past the chunk");
        }
        const auto byte = static_cast<std::uint8_t>(b[pos++]);
        v = v << 7 | (byte & 0x7Fu);
        if ((byte & 0x80u) == 0) {
            return v;
        }
    }
    throw std::runtime_error("variable-length number longer than 4 bytes");
}

// Walks every chunk and every event, as a strict reader would; throws on any
// inconsistency. Durations assume the tempo changes sit in the first track.
Smf ParseSmf(const std::string& b) {
    Smf smf;
    // The size test comes first, so the reads of the 14 header bytes stay in range.
    if (b.size() < 14 || b.substr(0, 4) != "MThd" || Be(b, 4, 4) != 6) {
        throw std::runtime_error("no 6-byte MThd chunk at the start");
    }
    if (Be(b, 8, 2) != 1) {
        throw std::runtime_error("not format 1");
    }
    const std::uint32_t declared_tracks = Be(b, 10, 2);
    smf.division = Be(b, 12, 2);
    // A set top bit means time-code units instead of ticks per quarter note. Zero would be a
    // divisor in the sums for seconds.
    if (smf.division == 0 || (smf.division & 0x8000u) != 0) {
        throw std::runtime_error("division is not in ticks per quarter note");
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> tempo_map;  // (tick, us per quarter)
    // Tracks of a format 1 file play side by side, so the length is the maximum over the tracks,
    // not their sum.
    std::uint64_t last_tick = 0;
    std::size_t pos = 14;
    while (pos < b.size()) {
        if (b.size() - pos < 8) {
            throw std::runtime_error("truncated chunk header");
        }
        const std::string id = b.substr(pos, 4);
        const std::uint32_t length = Be(b, pos + 4, 4);
        const std::size_t end = pos + 8 + length;
        if (end > b.size()) {
            throw std::runtime_error(id + " chunk runs past the end of the file");
        }
        if (id != "MTrk") {
            throw std::runtime_error("unexpected chunk " + id);
        }
        std::size_t p = pos + 8;
        std::uint64_t tick = 0;
        int running_status = 0;
        bool ended = false;
        // Notes held per channel and key. A count must be back at 0 when its track ends, so a note
        // cannot be released from another track, and a release without a start is refused too.
        std::map<std::pair<int, int>, int> sounding;
        while (p < end) {
            if (ended) {
                throw std::runtime_error("event after end of track");
            }
            tick += VarLen(b, p, end);
            if (p >= end) {
                throw std::runtime_error("delta time without an event");
            }
            int status = static_cast<std::uint8_t>(b[p]);
            if (status < 0x80) {
                if (running_status == 0) {
                    throw std::runtime_error("data byte without a status");
                }
                // Running status: the status byte was left out because it repeats the last one. p
                // stays where it is, since this byte is already the first data byte.
                status = running_status;
            } else {
                ++p;
            }
            if (status == 0xFF) {
                if (p >= end) {
                    throw std::runtime_error("truncated meta event");
                }
                const int type = static_cast<std::uint8_t>(b[p++]);
                const std::uint32_t size = VarLen(b, p, end);
                if (p + size > end) {
                    throw std::runtime_error("meta event runs past the chunk");
                }
                if (type == 0x2F) {
                    // An end-of-track event that carries data does not end the track.
                    ended = size == 0;
                } else if (type == 0x51 && size == 3) {
                    // Three bytes of microseconds per quarter note: 07 A1 20 is 500000.
                    smf.tempos_us.push_back(Be(b, p, 3));
                    tempo_map.emplace_back(tick, Be(b, p, 3));
                } else if (type == 0x59 && size == 2) {
                    // The cast keeps flats negative: FD is -3, three flats.
                    smf.key_signatures.emplace_back(static_cast<std::int8_t>(b[p]), b[p + 1]);
                }
                p += size;
                running_status = 0;
            } else if (status == 0xF0 || status == 0xF7) {
                // VarLen moves p past the length before the length is added, as += evaluates its
                // right side first since C++17. A payload that runs past the chunk ends the loop
                // with ended still false, so the check behind the loop throws.
                p += VarLen(b, p, end);
                running_status = 0;
            } else if (status >= 0x80 && status < 0xF0) {
                const int kind = status & 0xF0;
                // Program change and channel pressure carry one data byte, the other channel
                // messages two.
                const std::size_t data_bytes = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
                if (p + data_bytes > end) {
                    throw std::runtime_error("channel message runs past the chunk");
                }
                for (std::size_t i = 0; i < data_bytes; ++i) {
                    if (static_cast<std::uint8_t>(b[p + i]) >= 0x80) {
                        throw std::runtime_error("data byte with the top bit set");
                    }
                }
                const int channel = status & 0x0F;
                const int data1 = b[p];
                const int data2 = data_bytes == 2 ? b[p + 1] : 0;
                if (kind == 0xC0) {
                    smf.programs.insert(data1);
                } else if (kind == 0x90 && data2 > 0) {
                    ++sounding[{channel, data1}];
                    ++smf.notes;
                    smf.channels_with_notes.insert(channel);
                } else if (kind == 0x80 || kind == 0x90) {
                    // A note-on with velocity 0 arrives here as well, because MIDI treats it as a
                    // release.
                    --sounding[{channel, data1}];
                }
                p += data_bytes;
                running_status = status;
            } else {
                throw std::runtime_error("system message in a track");
            }
        }
        if (!ended) {
            throw std::runtime_error("track without end-of-track meta event at its end");
        }
        for (const auto& [note, count] : sounding) {
            if (count != 0) {
                throw std::runtime_error("a note is never released");
            }
        }
        last_tick = std::max(last_tick, tick);
        ++smf.track_count;
        pos = end;
    }
    if (static_cast<std::uint32_t>(smf.track_count) != declared_tracks) {
        throw std::runtime_error("MThd declares another number of tracks");
    }
    // Adds up the stretches between tempo changes, then the rest up to last_tick. With 480 ticks
    // per quarter, 960 ticks at 500000 us take 960 * 500000 / 1e6 / 480 = 1 second. The
    // differences are unsigned, so the changes must come in ascending tick order, as they do when
    // one track holds them.
    std::uint64_t tick = 0;
    std::uint32_t tempo = 500000;  // the SMF default, 120 beats a minute
    for (const auto& [change_tick, change_tempo] : tempo_map) {
        smf.seconds += static_cast<double>(change_tick - tick) * tempo / 1e6 / smf.division;
        tick = change_tick;
        tempo = change_tempo;
    }
    smf.seconds += static_cast<double>(last_tick - tick) * tempo / 1e6 / smf.division;
    return smf;
}

const char* const kTunes[] = {"WALTZ.MID", "MARCH.MID", "LULLABY.MID"};

class DemoTune : public testing::TestWithParam<const char*> {};

TEST_P(DemoTune, IsAFormat1SmfOfSeveralInstruments) {
    Smf smf;
    ASSERT_NO_THROW(smf = ParseSmf(test_support::ReadFile(kProgramDir / GetParam())));
    EXPECT_GE(smf.track_count, 3) << "a tempo track and at least two instrument tracks";
    ASSERT_FALSE(smf.tempos_us.empty());
    EXPECT_EQ(smf.key_signatures.size(), 1u);
    EXPECT_GE(smf.programs.size(), 2u);
    EXPECT_GE(smf.channels_with_notes.size(), 3u);
    EXPECT_GE(smf.notes, 40);
    EXPECT_GT(smf.seconds, 12.0) << "long enough to play through the demo's run";
    EXPECT_LT(smf.seconds, 40.0);
}

INSTANTIATE_TEST_SUITE_P(Tunes, DemoTune, testing::ValuesIn(kTunes), FileStem);

TEST(DemoTunes, DifferInKeyAndTempo) {
    std::set<std::uint32_t> first_tempos;
    std::set<std::pair<int, int>> keys;
    for (const char* name : kTunes) {
        const Smf smf = ParseSmf(test_support::ReadFile(kProgramDir / name));
        // front() on an empty vector is undefined, so this must stop the test.
        ASSERT_FALSE(smf.tempos_us.empty() || smf.key_signatures.empty()) << name;
        first_tempos.insert(smf.tempos_us.front());
        keys.insert(smf.key_signatures.front());
    }
    // A set drops duplicates, so its size reaches the number of tunes only if no two share a first
    // tempo; the keys work likewise.
    EXPECT_EQ(first_tempos.size(), std::size(kTunes));
    EXPECT_EQ(keys.size(), std::size(kTunes));
}

// The walker itself must refuse what a strict reader refuses, or the checks
// above prove nothing.
TEST(SmfWalker, RefusesBrokenFiles) {
    // The explicit length is needed because the literal holds NULs, at which a plain conversion
    // would stop. The last two bytes set 480 ticks per quarter.
    const std::string header("MThd\0\0\0\6\0\1\0\1\1\xE0", 14);
    // Twelve bytes of events: key 3C on, off again 0x60 = 96 ticks later, then the end of the
    // track.
    const std::string good_track("MTrk\0\0\0\x0C\0\x90\x3C\x40\x60\x80\x3C\x40\0\xFF\x2F\0", 20);
    // The intact file must pass first, or the broken ones could be refused for a reason they all
    // share.
    ASSERT_NO_THROW(ParseSmf(header + good_track));
    const std::vector<std::pair<std::string, std::string>> broken = {
        {"chunk length too long", header + std::string("MTrk\0\0\0\x0D", 8) + good_track.substr(8)},
        {"no end of track",
         header + std::string("MTrk\0\0\0\x09\0\x90\x3C\x40\x60\x80\x3C\x40\0", 17)},
        {"track count", std::string("MThd\0\0\0\6\0\1\0\2\1\xE0", 14) + good_track},
        {"format 0", std::string("MThd\0\0\0\6\0\0\0\1\1\xE0", 14) + good_track},
        {"note left sounding",
         header + std::string("MTrk\0\0\0\x08\0\x90\x3C\x40\0\xFF\x2F\0", 16)},
        {"trailing bytes", header + good_track + "x"},
    };
    for (const auto& [what, bytes] : broken) {
        EXPECT_THROW(ParseSmf(bytes), std::runtime_error) << what;
    }
}

}  // namespace
