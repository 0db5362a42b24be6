// SPDX-License-Identifier: GPL-3.0-or-later
#include "tunes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <utility>

namespace demo {
namespace {

// Composes three short pieces in code and turns each into the bytes of a Standard MIDI File. A
// piece function builds a conductor track and one Track per instrument, fills them through Setup,
// Line and Play with times in beats, and hands them to the free Encode, which writes the header
// and appends each track's chunk. A Track holds its events as raw bytes with a tick and a rank,
// and they may be added out of time order, because sorting and delta times are left until
// encoding.
constexpr int kTicksPerQuarter = 480;
// Channels count from 0 here, so 9 is the one MIDI users call channel 10, which General MIDI
// reserves for percussion.
constexpr int kDrumChannel = 9;

// Rounds instead of truncating, so a product that lands just under a whole tick is not cut short.
// A two-beat note at legato 0.95 lasts 1.9 beats, which gives 912 ticks.
std::uint32_t Ticks(double beats) {
    return static_cast<std::uint32_t>(std::lround(beats * kTicksPerQuarter));
}

// General MIDI program numbers (0-based) of the instruments used here.
enum Program : std::uint8_t {
    kPiano = 0,
    kMusicBox = 10,
    kAcousticBass = 32,
    kCello = 42,
    kHarp = 46,
    kStrings = 48,
    kTrumpet = 56,
    kTuba = 58,
    kFrenchHorn = 60,
    kFlute = 73,
};

// General MIDI percussion keys.
enum Drum : int { kBassDrum = 36, kSnare = 38, kCrash = 49 };

// The length is the written value, which moves the melody on; Line shortens the sounding part by
// its legato factor.
struct Note {
    int pitch;  // MIDI key; kRest for silence
    double beats;
};
// Lies outside the MIDI key range of 0 to 127. Line must filter it out before Play, where the cast
// to a byte would turn it into 255, not a valid data byte.
constexpr int kRest = -1;

// Collects one track's events in whatever order the caller finds handy and serialises them on
// request. Every event carries its own status byte, so sorting can move events freely without
// changing their meaning.
class Track {
public:
    // The name goes in as the first event at tick 0, and the stable sort in Encode keeps it ahead
    // of the other set-up events there.
    explicit Track(const std::string& name) { Meta(0, 0x03, {name.begin(), name.end()}); }

    // Ranked as set-up, so a tempo change on a bar line comes before the notes that start at the
    // same tick. The payload length is variable-length coded, as the format requires.
    void Meta(double beat, std::uint8_t type, std::vector<std::uint8_t> data) {
        std::vector<std::uint8_t> bytes{0xFF, type};
        AppendVarLen(bytes, static_cast<std::uint32_t>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        Add(Ticks(beat), kSetup, std::move(bytes));
    }

    // Instrument, volume, stereo position and reverb for a channel, at the start.
    void Setup(int channel, std::uint8_t program, std::uint8_t volume, std::uint8_t pan,
               std::uint8_t reverb) {
        // The channel fills the low four bits of each status byte below, so it must be 0 to 15.
        const auto status = static_cast<std::uint8_t>(channel);
        // On the percussion channel the key picks the instrument, so no program change is sent and
        // the program argument is ignored; March passes 0 there.
        if (channel != kDrumChannel) {
            Add(0, kSetup, {static_cast<std::uint8_t>(0xC0 | status), program});
        }
        // Controllers 7, 10 and 91 are volume, pan and reverb send. Pan 64 is the centre, with
        // lower values to the left.
        Add(0, kSetup, {static_cast<std::uint8_t>(0xB0 | status), 7, volume});
        Add(0, kSetup, {static_cast<std::uint8_t>(0xB0 | status), 10, pan});
        Add(0, kSetup, {static_cast<std::uint8_t>(0xB0 | status), 91, reverb});
    }

    // Adds the note-on and its note-off as a pair, so a later note may well be added before this
    // one's release is due; Encode puts them in time order. Pitch is not checked and must be 0 to
    // 127.
    void Play(int channel, int pitch, double start_beat, double length_beats, int velocity) {
        const auto ch = static_cast<std::uint8_t>(channel);
        const auto key = static_cast<std::uint8_t>(pitch);
        // The lower bound is 1 because a note-on with velocity 0 counts as a release. The upper
        // bound keeps the top bit clear, which marks a status byte.
        const auto vel = static_cast<std::uint8_t>(std::clamp(velocity, 1, 127));
        Add(Ticks(start_beat), kNoteOn, {static_cast<std::uint8_t>(0x90 | ch), key, vel});
        Add(Ticks(start_beat + length_beats), kNoteOff,
            {static_cast<std::uint8_t>(0x80 | ch), key, 64});
    }

    // A melody from `start_beat`; notes sound for `legato` of their value and
    // those falling on a bar's first beat are played a little louder.
    double Line(int channel, double start_beat, std::initializer_list<Note> notes, int velocity,
                double legato, int beats_per_bar) {
        double beat = start_beat;
        for (const Note& note : notes) {
            if (note.pitch != kRest) {
                // Bars are counted from beat 0 of the piece, not from the start of this line. The
                // exact comparison with zero works because the tunes use whole and half beats,
                // which a double holds without rounding error.
                const bool downbeat = std::fmod(beat, beats_per_bar) == 0.0;
                Play(channel, note.pitch, beat, note.beats * legato,
                     velocity + (downbeat ? 10 : 0));
            }
            // Advances by the full written value, for rests too, so shortened notes leave gaps
            // without pulling the melody forward.
            beat += note.beats;
        }
        // The beat just after the last note, where a following phrase could start.
        return beat;
    }

    // The MTrk chunk, its end-of-track marker no earlier than `end_beat`.
    std::vector<std::uint8_t> Encode(double end_beat) const {
        // Sorts a copy, so encoding leaves the track unchanged and can be repeated.
        std::vector<Event> events = events_;
        // The stable sort keeps events of equal tick and rank in the order they were added, such
        // as the keys of a chord.
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
            return std::pair{a.tick, a.order} < std::pair{b.tick, b.order};
        });
        std::vector<std::uint8_t> body;
        std::uint32_t now = 0;
        for (const Event& e : events) {
            // Times are stored as the distance from the previous event. The subtraction is
            // unsigned, so it relies on the sort: an earlier tick would wrap to a huge delay.
            AppendVarLen(body, e.tick - now);
            body.insert(body.end(), e.bytes.begin(), e.bytes.end());
            now = e.tick;
        }
        // Taking the larger tick keeps the delta from going below zero when events run past the
        // end beat. In the waltz the piano's last release is at beat 36 and the end at 37.5, so
        // the marker waits 720 ticks.
        AppendVarLen(body, std::max(now, Ticks(end_beat)) - now);
        body.insert(body.end(), {0xFF, 0x2F, 0x00});

        std::vector<std::uint8_t> chunk{'M', 'T', 'r', 'k'};
        // The length covers the body alone, not the eight bytes of tag and length, so the body has
        // to be finished first.
        AppendU32(chunk, static_cast<std::uint32_t>(body.size()));
        chunk.insert(chunk.end(), body.begin(), body.end());
        return chunk;
    }

    // Writes the highest byte first, the byte order MIDI files use, whatever the host's own order.
    static void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    }

private:
    // At one instant: set-up first, then releases, then new notes, so a
    // repeated key is released before it sounds again.
    enum Order { kSetup, kNoteOff, kNoteOn };
    // One finished message. The tick is absolute, and becomes a delta only in Encode.
    struct Event {
        std::uint32_t tick;
        int order;
        std::vector<std::uint8_t> bytes;
    };

    void Add(std::uint32_t tick, Order order, std::vector<std::uint8_t> bytes) {
        events_.push_back({tick, order, std::move(bytes)});
    }

    // Splits the value into 7-bit groups, lowest first, then writes them highest first with the
    // top bit set on all but the last. 1440 gives the groups 0x20 and 0x0B and is written as 0x8B
    // 0x20.
    static void AppendVarLen(std::vector<std::uint8_t>& out, std::uint32_t v) {
        // Five groups of seven bits are enough for any 32-bit value.
        std::array<std::uint8_t, 5> groups{};
        std::size_t n = 0;
        // Runs at least once, so zero still yields its single byte.
        do {
            groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (n > 1) {
            out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
        }
        out.push_back(groups[0]);
    }

    std::vector<Event> events_;
};

// MIDI tempo is microseconds per quarter note in three bytes, so a slower tempo is a larger
// number: 100 beats a minute gives 600000, or 09 27 C0. Below about 3.6 beats a minute the value
// would no longer fit.
std::vector<std::uint8_t> TempoBytes(double bpm) {
    const auto us_per_quarter = static_cast<std::uint32_t>(std::lround(60'000'000.0 / bpm));
    return {static_cast<std::uint8_t>(us_per_quarter >> 16),
            static_cast<std::uint8_t>(us_per_quarter >> 8),
            static_cast<std::uint8_t>(us_per_quarter)};
}

// The first track of a format 1 file: title, metre, key and tempo.
Track Conductor(const std::string& title, int beats_per_bar, int sharps, bool minor, double bpm) {
    Track t(title);
    // The denominator is stored as a power of two, so 2 means quarter notes; both 3/4 and 4/4 pass
    // through here.
    t.Meta(0, 0x58, {static_cast<std::uint8_t>(beats_per_bar), 2, 24, 8});
    // Flats are negative sharps in two's complement, so F major's one flat, -1, is stored as 0xFF.
    t.Meta(0, 0x59,
           {static_cast<std::uint8_t>(static_cast<std::int8_t>(sharps)),
            minor ? std::uint8_t{1} : std::uint8_t{0}});
    t.Meta(0, 0x51, TempoBytes(bpm));
    return t;
}

// The conductor track must come first in the list, since a format 1 file keeps its tempo map in
// the first track. All tracks get the same minimum end beat.
std::vector<std::uint8_t> Encode(const std::vector<Track>& tracks, double end_beat) {
    std::vector<std::uint8_t> out{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};  // format 1
    out.push_back(static_cast<std::uint8_t>(tracks.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(tracks.size()));
    out.push_back(static_cast<std::uint8_t>(kTicksPerQuarter >> 8));
    out.push_back(static_cast<std::uint8_t>(kTicksPerQuarter & 0xFF));
    for (const Track& t : tracks) {
        const std::vector<std::uint8_t> chunk = t.Encode(end_beat);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// A bar's harmony: two bass notes to alternate and a chord voicing.
struct Harmony {
    std::array<int, 2> bass;
    std::array<int, 3> chord;
};

// Waltz in F major, 3/4, 100 beats a minute: flute over an oom-pah-pah of
// bass and piano, slowing into the last bar.
std::vector<std::uint8_t> Waltz() {
    constexpr int kBar = 3;
    const Harmony f{{41, 48}, {57, 60, 65}}, gm{{43, 38}, {55, 58, 62}}, c7{{36, 43}, {55, 58, 64}},
        bb{{34, 41}, {58, 62, 65}};
    // Twelve bars of three beats; the flute's note values must add up to the same 36 beats to stay
    // with the accompaniment.
    const std::array bars{f, f, gm, c7, c7, c7, f, f, bb, f, c7, f};
    const double last_bar = (bars.size() - 1) * kBar;

    Track conductor = Conductor("Waltz in F", kBar, -1, false, 100);
    conductor.Meta(last_bar, 0x51, TempoBytes(84));

    Track flute("Flute");
    flute.Setup(0, kFlute, 100, 64, 40);
    flute.Line(0, 0, {{69, 2}, {72, 1}, {77, 2}, {76, 1}, {74, 1}, {72, 1}, {70, 1}, {67, 3},
                      {67, 2}, {70, 1}, {76, 2}, {74, 1}, {72, 1}, {70, 1}, {69, 1}, {65, 3},
                      {74, 2}, {77, 1}, {72, 2}, {69, 1}, {67, 1}, {70, 1}, {76, 1}, {77, 3}},
               88, 0.95, kBar);

    Track bass("Bass");
    bass.Setup(1, kAcousticBass, 100, 52, 30);
    Track piano("Piano");
    piano.Setup(2, kPiano, 90, 78, 40);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const double start = static_cast<double>(i) * kBar;
        const bool last = i + 1 == bars.size();
        // The two bass notes alternate from bar to bar, not within one: bar 0 plays 41 and bar 1
        // plays 48. The last bar's note is held for all three beats.
        bass.Play(1, bars[i].bass[i % 2], start, last ? 3.0 : 0.9, 90);
        for (const int key : bars[i].chord) {
            // The closing chord is struck with the bass and held, replacing the two short
            // afterbeats.
            if (last) {
                piano.Play(2, key, start, 3.0, 62);
                continue;
            }
            piano.Play(2, key, start + 1, 0.45, 56);
            piano.Play(2, key, start + 2, 0.45, 52);
        }
    }
    return Encode({conductor, flute, bass, piano}, last_bar + 4.5);
}

// March in B flat major, 4/4, 120 beats a minute: trumpet tune, tuba on the
// strong beats, horns on the off-beats, bass drum and snare, and a final chord.
std::vector<std::uint8_t> March() {
    constexpr int kBar = 4;
    constexpr double e = 0.5;  // an eighth note, in beats
    const Harmony bb{{34, 41}, {53, 58, 62}}, f7{{29, 36}, {53, 57, 63}},
        eb{{39, 34}, {55, 58, 63}};
    const std::array bars{bb, bb, f7, bb, eb, bb, f7, bb};
    // The eight accompanied bars fill beats 0 to 32, so the closing chord falls on beat 32, where
    // the trumpet's last note also starts.
    const double final_beat = bars.size() * kBar;

    Track conductor = Conductor("March in B flat", kBar, -2, false, 120);

    Track trumpet("Trumpet");
    trumpet.Setup(0, kTrumpet, 100, 64, 35);
    trumpet.Line(
        0, 0,
        {{65, 3 * e}, {65, e},     {70, 2 * e}, {74, 2 * e}, {77, 4 * e}, {74, 2 * e}, {70, 2 * e},
         {72, 3 * e}, {74, e},     {75, 2 * e}, {72, 2 * e}, {74, 2 * e}, {65, 2 * e}, {70, 4 * e},
         {67, 3 * e}, {67, e},     {75, 2 * e}, {70, 2 * e}, {74, 3 * e}, {72, e},     {70, 2 * e},
         {65, 2 * e}, {75, 2 * e}, {72, 2 * e}, {69, 2 * e}, {72, 2 * e}, {70, 2 * e}, {65, e},
         {65, e},     {70, 4 * e}, {74, 2 * e}},
        92, 0.85, kBar);

    Track tuba("Tuba");
    tuba.Setup(1, kTuba, 100, 50, 30);
    Track horns("Horns");
    horns.Setup(2, kFrenchHorn, 85, 80, 40);
    Track drums("Drums");
    drums.Setup(kDrumChannel, 0, 90, 64, 30);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const double start = static_cast<double>(i) * kBar;
        tuba.Play(1, bars[i].bass[0], start, 0.8, 95);
        tuba.Play(1, bars[i].bass[1], start + 2, 0.8, 85);
        for (const int key : bars[i].chord) {
            horns.Play(2, key, start + 1, 0.5, 70);
            horns.Play(2, key, start + 3, 0.5, 66);
        }
        drums.Play(kDrumChannel, kBassDrum, start, 0.25, 95);
        drums.Play(kDrumChannel, kSnare, start + 1, 0.25, 70);
        drums.Play(kDrumChannel, kBassDrum, start + 2, 0.25, 85);
        drums.Play(kDrumChannel, kSnare, start + 3, 0.25, 70);
        // True for bars 3 and 7, giving extra snare hits at beats 15.5 and 31.5; the second leads
        // into the closing chord.
        if (i % 4 == 3) {  // a pick-up into the next phrase
            drums.Play(kDrumChannel, kSnare, start + 3.5, 0.25, 80);
        }
    }
    drums.Play(kDrumChannel, kCrash, 0, 1, 90);
    // The closing chord on the first beat of the last bar.
    tuba.Play(1, 34, final_beat, 1, 100);
    for (const int key : bb.chord) {
        horns.Play(2, key, final_beat, 1, 85);
    }
    drums.Play(kDrumChannel, kBassDrum, final_beat, 0.5, 105);
    drums.Play(kDrumChannel, kCrash, final_beat, 2, 100);
    return Encode({conductor, trumpet, tuba, horns, drums}, final_beat + 3);
}

// Lullaby in D minor, 3/4, 70 beats a minute: music box over harp arpeggios,
// soft strings and cello, slowing at the end.
std::vector<std::uint8_t> Lullaby() {
    constexpr int kBar = 3;
    struct Chord {
        int root;   // lowest harp note
        int third;  // 3 minor, 4 major, above the root
        // The same key as the harp's root, except in D minor, where it is an octave lower.
        int cello;
        std::array<int, 3> strings;
    };
    const Chord dm{50, 3, 38, {53, 57, 62}}, gm{43, 3, 43, {55, 58, 62}},
        a7{45, 4, 45, {55, 61, 64}}, bb{46, 4, 46, {53, 58, 62}};
    const std::array bars{dm, gm, a7, dm, bb, gm, a7, dm, dm};
    const double last_bar = (bars.size() - 1) * kBar;

    Track conductor = Conductor("Lullaby in D minor", kBar, -1, true, 70);
    // Slows in two steps, at beats 21 and 24, the starts of the last two bars.
    conductor.Meta(last_bar - kBar, 0x51, TempoBytes(64));
    conductor.Meta(last_bar, 0x51, TempoBytes(56));

    Track music_box("Music box");
    music_box.Setup(0, kMusicBox, 100, 64, 60);
    music_box.Line(0, 0, {{69, 2}, {65, 1}, {67, 1}, {70, 1},    {74, 1}, {69, 2}, {67, 1},
                          {65, 3}, {65, 1}, {70, 1}, {74, 1},    {74, 2}, {70, 1}, {69, 1},
                          {67, 1}, {64, 1}, {62, 3}, {kRest, 1}, {69, 1}, {74, 1}},
                   76, 0.98, kBar);

    Track harp("Harp");
    harp.Setup(1, kHarp, 95, 48, 70);
    Track strings("Strings");
    strings.Setup(2, kStrings, 80, 84, 70);
    Track cello("Cello");
    cello.Setup(3, kCello, 90, 40, 60);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const Chord& c = bars[i];
        const double start = static_cast<double>(i) * kBar;
        // Six half-beat notes fill the bar, up through root, fifth, octave and the third above,
        // then back down. D minor gives 50, 57, 62, 65, 62, 57.
        const std::array arpeggio{c.root,      c.root + 7, c.root + 12, c.root + 12 + c.third,
                                  c.root + 12, c.root + 7};
        for (std::size_t k = 0; k < arpeggio.size(); ++k) {
            // Each note lasts a full beat and so overlaps the next. The octave is released at the
            // very tick it is struck again, which is why releases must sort before new notes.
            harp.Play(1, arpeggio[k], start + 0.5 * static_cast<double>(k), 1.0, k == 0 ? 58 : 48);
        }
        for (const int key : c.strings) {
            strings.Play(2, key, start, kBar, 42);
        }
        cello.Play(3, c.cello, start, kBar, 50);
    }
    return Encode({conductor, music_box, harp, strings, cello}, last_bar + 4);
}

}  // namespace

// Composes all three files afresh on every call; nothing is cached.
std::vector<Tune> MakeTunes() {
    return {{"WALTZ.MID", Waltz()}, {"MARCH.MID", March()}, {"LULLABY.MID", Lullaby()}};
}

}  // namespace demo
