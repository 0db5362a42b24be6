// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/mci.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fat_images.h"
#include "temp_dir.h"
#include "tune_fixtures.h"

namespace {

using platform::mciSendStringA;
using platform::QuoteMciPath;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

// Drives the MCI string commands the way a program would, and checks the error code and the text
// that come back. The fixture points drive M, the SoundFont and the audio output at test files
// through environment variables, so a test writes a tune into the folder, opens it under an alias
// and sends further commands by that alias. After an open, the mode is "not ready" while the
// SoundFont loads; tests that depend on the mode poll until that is over before they go on. The
// path quoting and the file check that go with the commands are tested here too, the file check
// against the verdict of a real open.
TEST(QuoteMciPath, QuotesOnlyWhatCannotChangeTheCommand) {
    const struct {
        std::string path;
        // Nothing means the path is refused. A double quote inside it would end the quoted word
        // early and let the rest be read as keywords: C:\x" alias Other.MID would bring an alias
        // of its own. Control characters are refused too, a NUL among them, which is why that row
        // gives its length of 10: a plain literal would end at the NUL.
        std::optional<std::string> quoted;
    } cases[] = {
        {R"(C:\TESSARY\WALTZ.MID)", R"("C:\TESSARY\WALTZ.MID")"},
        {"C:\\My Tunes\\a b.mid", "\"C:\\My Tunes\\a b.mid\""},
        {"", "\"\""},
        {"C:\\caf\xE9.mid", "\"C:\\caf\xE9.mid\""},  // ANSI letters are fine
        {"C:\\x\" alias Other.MID", std::nullopt},
        {"\"", std::nullopt},
        {"C:\\a\nb.mid", std::nullopt},
        {"C:\\a\tb.mid", std::nullopt},
        {std::string("C:\\a\0b.mid", 10), std::nullopt},
        {"C:\\a\x7F.mid", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuoteMciPath(c.path), c.quoted) << c.path;
    }
}

// Every command here runs against drive M: mapped to a fresh folder, with
// the sound going to a WAV file in it.
class MciTest : public ::testing::Test {
protected:
    // The initializers use dir_, which works because members are built in the order they are
    // declared and dir_ comes first. Keep it first, or the drive and the WAV path would be taken
    // from a folder that does not exist yet.
    MciTest()
        : drive_("TESSARY_DRIVE_M", dir_.path().string()),
          soundfont_("TESSARY_SOUNDFONT", test_support::kTestSoundFont),
          driver_("TESSARY_AUDIO_DRIVER", "file"),
          audio_file_("TESSARY_AUDIO_FILE", (dir_ / "out.wav").string()) {}

    // What one command gave back. The text is empty both for a command with nothing to say and for
    // a buffer that came back without a terminator; the second case has already failed the test in
    // Send.
    struct Reply {
        platform::MCIERROR error;
        std::string text;
    };

    // Sends `command` with a return buffer full of a sentinel and checks
    // the buffer came back terminated.
    static Reply Send(const std::string& command) {
        char buffer[64];
        // With zeros here instead, the search for a terminator would succeed even if the call had
        // written nothing.
        std::memset(buffer, '#', sizeof buffer);
        const platform::MCIERROR error =
            mciSendStringA(command.c_str(), buffer, sizeof buffer, nullptr);
        // The search is bounded by the buffer's size, and the string is built only when a NUL was
        // found; otherwise its constructor would read past the array.
        const void* end = std::memchr(buffer, '\0', sizeof buffer);
        EXPECT_NE(end, nullptr) << command << ": return buffer not terminated";
        return {error, end ? std::string(buffer) : std::string()};
    }

    // The mode once the SoundFont load has ended.
    static Reply SettledMode(const std::string& alias) {
        // Polls up to 500 times with 10 ms between, so about 5 seconds at the least before giving
        // up. An error ends the wait at once: an alias that is not open does not cost the whole
        // time.
        for (int i = 0; i < 500; ++i) {
            Reply reply = Send("status " + alias + " mode");
            if (reply.error != 0 || reply.text != "not ready") {
                return reply;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Still loading after the last try: the reply carries no error, but its text matches
        // neither "stopped" nor "playing", so the caller's comparison fails instead of the test
        // hanging.
        return {0, "not ready"};
    }

    TempDir dir_;
    ScopedEnv drive_;
    ScopedEnv soundfont_;
    ScopedEnv driver_;
    ScopedEnv audio_file_;
};

// Each row must fail with exactly its code, which also pins down which check wins. The good
// tune.mid is there so that rows about syntax cannot fail for want of a file, while the empty file
// and the bitmap get past the lookup and are refused for their content.
TEST_F(MciTest, RefusesMalformedCommands) {
    WriteFile(dir_ / "tune.mid", test_support::SmallTune());
    WriteFile(dir_ / "empty.mid", "");
    WriteFile(dir_ / "picture.mid", test_support::BitmapBytes());
    const struct {
        const char* command;
        platform::MCIERROR error;
    } cases[] = {
        {"", platform::MCIERR_MISSING_COMMAND_STRING},
        {"  \t ", platform::MCIERR_MISSING_COMMAND_STRING},
        {"dance TheMid", platform::MCIERR_UNRECOGNIZED_COMMAND},
        {"\"play\" TheMid", platform::MCIERR_UNRECOGNIZED_COMMAND},
        {"play", platform::MCIERR_MISSING_PARAMETER},
        {"play Nobody", platform::MCIERR_INVALID_DEVICE_NAME},
        {"stop Nobody", platform::MCIERR_INVALID_DEVICE_NAME},
        {"close Nobody", platform::MCIERR_INVALID_DEVICE_NAME},
        {"status Nobody mode", platform::MCIERR_INVALID_DEVICE_NAME},
        {"open", platform::MCIERR_MISSING_PARAMETER},
        {R"(open "M:\tune.mid type sequencer alias A)", platform::MCIERR_NO_CLOSING_QUOTE},
        {R"(open "M:\tune.mid"x type sequencer alias A)", platform::MCIERR_EXTRA_CHARACTERS},
        {R"(open M:\tu"ne.mid type sequencer alias A)", platform::MCIERR_EXTRA_CHARACTERS},
        {R"(open "M:\x" alias Other.MID" type sequencer alias A)",
         platform::MCIERR_EXTRA_CHARACTERS},
        {R"(open M:\tune.mid type sequencer)", platform::MCIERR_MISSING_PARAMETER},
        {R"(open M:\tune.mid alias A)", platform::MCIERR_MISSING_PARAMETER},
        {R"(open M:\tune.mid type sequencer alias)", platform::MCIERR_MISSING_STRING_ARGUMENT},
        {R"(open M:\tune.mid type sequencer alias "")", platform::MCIERR_MISSING_STRING_ARGUMENT},
        {R"(open M:\tune.mid type waveaudio alias A)", platform::MCIERR_INVALID_DEVICE_NAME},
        {R"(open M:\tune.mid type sequencer alias A alias B)", platform::MCIERR_DUPLICATE_FLAGS},
        {R"(open M:\tune.mid type sequencer alias A wait)", platform::MCIERR_UNRECOGNIZED_KEYWORD},
        {R"(open M:\missing.mid type sequencer alias A)", platform::MCIERR_FILE_NOT_FOUND},
        {R"(open M:\ type sequencer alias A)", platform::MCIERR_FILE_NOT_FOUND},
        {R"(open "" type sequencer alias A)", platform::MCIERR_FILE_NOT_FOUND},
        {R"(open Q:\tune.mid type sequencer alias A)", platform::MCIERR_FILE_NOT_FOUND},
        {R"(open M:\empty.mid type sequencer alias A)", platform::MCIERR_INVALID_FILE},
        {R"(open M:\picture.mid type sequencer alias A)", platform::MCIERR_INVALID_FILE},
    };
    // Nothing is closed between rows, since no open is expected to succeed; one that did would
    // keep the alias A and show up in the status command after the loop.
    for (const auto& c : cases) {
        const Reply reply = Send(c.command);
        EXPECT_EQ(reply.error, c.error) << c.command;
        // A failed command still has to terminate the buffer: Send checks for the NUL, and this
        // checks that it comes first.
        EXPECT_EQ(reply.text, "") << c.command;
    }
    // None of them left a device behind.
    EXPECT_EQ(Send("status A mode").error, platform::MCIERR_INVALID_DEVICE_NAME);
    // A null command counts as an empty one, and a null return buffer of size 0 is accepted with
    // it.
    EXPECT_EQ(mciSendStringA(nullptr, nullptr, 0, nullptr),
              platform::MCIERR_MISSING_COMMAND_STRING);
}

TEST_F(MciTest, DeviceLivesFromOpenToClose) {
    // Long enough to be still playing while the table runs.
    WriteFile(dir_ / "Tune.mid", test_support::SmallTune(8, 960));
    // The rows run in order against one device, so each depends on the state the rows before it
    // left. Tune, tune and TUNE are the same alias, which is why the second open is a duplicate. A
    // refused command must change nothing: after "play Tune from 0" the mode is still "stopped",
    // and after "close Tune extra" the plain close still finds its device. The last two rows show
    // that a closed alias can be used again.
    const struct {
        const char* command;
        platform::MCIERROR error;
        const char* text;
    } steps[] = {
        {R"(open "m:\TUNE.MID" type sequencer alias Tune)", 0, ""},
        {R"(OPEN M:\Tune.mid TYPE Sequencer ALIAS tune)", platform::MCIERR_DUPLICATE_ALIAS, ""},
        {"settle Tune", 0, "stopped"},
        {"STATUS tune MODE", 0, "stopped"},
        {"status Tune position", platform::MCIERR_UNRECOGNIZED_KEYWORD, ""},
        {"status Tune", platform::MCIERR_MISSING_PARAMETER, ""},
        {"status Tune mode now", platform::MCIERR_UNRECOGNIZED_KEYWORD, ""},
        {"play Tune from 0", platform::MCIERR_UNRECOGNIZED_KEYWORD, ""},
        {"status Tune mode", 0, "stopped"},
        {"play tune", 0, ""},
        {"status Tune mode", 0, "playing"},
        {"play Tune", 0, ""},
        {"status Tune mode", 0, "playing"},
        {"stop Tune", 0, ""},
        {"status Tune mode", 0, "stopped"},
        {"stop Tune", 0, ""},
        {"play \"Tune\"", 0, ""},
        {"status Tune mode", 0, "playing"},
        {"close Tune extra", platform::MCIERR_UNRECOGNIZED_KEYWORD, ""},
        {"close Tune", 0, ""},
        {"status Tune mode", platform::MCIERR_INVALID_DEVICE_NAME, ""},
        {"play Tune", platform::MCIERR_INVALID_DEVICE_NAME, ""},
        {"close Tune", platform::MCIERR_INVALID_DEVICE_NAME, ""},
        {R"(open M:\Tune.mid type sequencer alias Tune)", 0, ""},
        {"close TUNE", 0, ""},
    };
    for (const auto& step : steps) {
        const std::string command = step.command;
        // "settle" is a word of this table, not an MCI command: it waits for the load to end. The
        // prefix with its space is 7 characters, so "settle Tune" leaves the alias "Tune".
        const Reply reply =
            command.starts_with("settle ") ? SettledMode(command.substr(7)) : Send(command);
        EXPECT_EQ(reply.error, step.error) << command;
        EXPECT_EQ(reply.text, step.text) << command;
    }
}

// A tune inside a disk image is read through its drive and played from
// memory; the image is made by mkfs.fat and filled by mcopy.
TEST_F(MciTest, OpensTunesInsideADiskImage) {
    const std::filesystem::path image = dir_ / "disk.img";
    // mkfs.fat formats a file at the size it already has, so truncate makes the 4 MiB first; the
    // && keeps the format from running if that failed.
    test_support::MustRun("truncate -s 4M " + test_support::Quote(image) + " && mkfs.fat " +
                          test_support::Quote(image));
    WriteFile(dir_ / "tune", test_support::SmallTune());
    WriteFile(dir_ / "text", "not a tune");
    // The "::" is mtools' name for the root of the image. The long name also gets a short one in
    // the FAT directory, VIENNA~1.MID, and the table opens the tune by both, the long one in
    // another case.
    test_support::Mcopy(image, 0, dir_ / "tune", "::Vienna Waltz.midi");
    test_support::Mcopy(image, 0, dir_ / "text", "::NOTES.MID");
    // A directory named like a tune: opening it must say the file was not found, not that its
    // content is bad.
    test_support::Mmd(image, 0, "::FOLDER.MID");
    // Set only once the image is filled, and kept until the test ends, so that every open below
    // goes through it.
    const ScopedEnv drive_n("TESSARY_DRIVE_N", image.string());
    const struct {
        const char* path;
        platform::MCIERROR error;
    } cases[] = {
        {R"(N:\vienna waltz.MIDI)", 0},
        {R"(N:\VIENNA~1.MID)", 0},
        {R"(N:\NOTES.MID)", platform::MCIERR_INVALID_FILE},
        {R"(N:\FOLDER.MID)", platform::MCIERR_FILE_NOT_FOUND},
        {R"(N:\MISSING.MID)", platform::MCIERR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Send(std::string("open \"") + c.path + "\" type sequencer alias Img").error,
                  c.error)
            << c.path;
        // Frees the alias for the next row. After a refused open there is nothing to close, and
        // the error this then returns is ignored.
        Send("close Img");
    }
}

TEST_F(MciTest, CutsTheResultToTheBuffer) {
    WriteFile(dir_ / "tune.mid", test_support::SmallTune(8, 960));
    ASSERT_EQ(Send(R"(open M:\tune.mid type sequencer alias T)").error, 0u);
    // The load has to be over before play, or the status commands below could answer "not ready"
    // instead of "playing", the text whose length they count on.
    ASSERT_EQ(SettledMode("T").text, "stopped");
    ASSERT_EQ(Send("play T").error, 0u);

    // "playing" is 7 characters, so with its terminator it fills these 8 bytes exactly.
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    // A size of 4 leaves room for three characters and the NUL: "pla", reported as an overflow.
    // The byte after them must keep its sentinel, which shows that nothing was written past the
    // size given.
    EXPECT_EQ(mciSendStringA("status T mode", buffer, 4, nullptr), platform::MCIERR_PARAM_OVERFLOW);
    EXPECT_STREQ(buffer, "pla");
    EXPECT_EQ(buffer[4], '#');

    std::memset(buffer, '#', sizeof buffer);
    // With room for one byte, that byte is the terminator and no text is left.
    EXPECT_EQ(mciSendStringA("status T mode", buffer, 1, nullptr), platform::MCIERR_PARAM_OVERFLOW);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');

    std::memset(buffer, '#', sizeof buffer);
    // A size of 0 means the caller wants no text: it is a success, not an overflow, and the buffer
    // is not touched. A null pointer with size 0 gives the same.
    EXPECT_EQ(mciSendStringA("status T mode", buffer, 0, nullptr), 0u);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(mciSendStringA("status T mode", nullptr, 0, nullptr), 0u);

    std::memset(buffer, '#', sizeof buffer);
    // The exact fit is no overflow; a check that was off by one would cut the text here.
    EXPECT_EQ(mciSendStringA("status T mode", buffer, 8, nullptr), 0u);
    EXPECT_STREQ(buffer, "playing");
    EXPECT_EQ(Send("close T").error, 0u);
}

// The layer closes what the process left open: the WAV file the device was
// writing is complete (its header is only written on close) and holds the
// tune.
TEST_F(MciTest, ProcessExitClosesOpenDevices) {
    WriteFile(dir_ / "tune.mid", test_support::SmallTune(3, 240));
    // The block runs in a child process, which must end through std::exit: that runs the exit
    // handlers and static destructors, where _exit would skip them. The file it wrote is read by
    // the parent once the child is gone.
    EXPECT_EXIT(
        {
            if (mciSendStringA(R"(open M:\tune.mid type sequencer alias TheMid)", nullptr, 0,
                               nullptr) != 0 ||
                mciSendStringA("play TheMid", nullptr, 0, nullptr) != 0) {
                // The exit codes tell the failures apart: 1 for a command that was refused, 2 for
                // a tune that did not start or gave too little audio in time.
                std::exit(1);
            }
            // Until the notes have played; then leave the device open.
            if (SettledMode("TheMid").text != "playing" ||
                !test_support::WaitForMoreAudio(dir_ / "out.wav", 0.6)) {
                std::exit(2);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto samples = test_support::ReadWavSamples(dir_ / "out.wav");
    ASSERT_TRUE(samples.has_value());
    // A complete header alone could belong to a silent file; the level shows that notes were
    // written.
    EXPECT_GT(test_support::Rms(*samples), test_support::kSoundRms);
}

}  // namespace

namespace {

TEST_F(MciTest, FileCheckSaysWhatTheOpenCommandSays) {
    const std::string tune = test_support::SmallTune();
    const std::string riff = test_support::RiffMidi(tune);
    WriteFile(dir_ / "tune.mid", tune);
    WriteFile(dir_ / "text.mid", "not a tune");
    WriteFile(dir_ / "empty.mid", "");
    WriteFile(dir_ / "picture.mid", test_support::BitmapBytes());
    // The cut falls inside the last track, whose chunk then announces more bytes than the file
    // holds.
    WriteFile(dir_ / "cut.mid", tune.substr(0, tune.size() - 3));
    WriteFile(dir_ / "riff.mid", riff);
    WriteFile(dir_ / "riffcut.mid", riff.substr(0, riff.size() - 5));
    // Bytes 16 to 19 hold the size of the data chunk, after "RIFF", the form's size, "RMID" and
    // "data". Here they claim 1 MiB, far past the end of the form.
    WriteFile(dir_ / "riffbig.mid",
              riff.substr(0, 16) + test_support::LittleEndian32(1 << 20) + riff.substr(20));
    // A well-formed RIFF MIDI form with a list in it but no data chunk, so there is no tune to
    // find.
    WriteFile(dir_ / "riffnone.mid",
              test_support::RiffChunk("RIFF", "RMID" + test_support::RiffChunk("LIST", "INFO")));
    std::filesystem::create_directory(dir_ / "folder.mid");
    // A plain open of a FIFO for reading blocks until somebody opens it for writing, and nobody
    // does here: a check that opened it that way would hang the test.
    ASSERT_EQ(mkfifo((dir_ / "pipe.mid").c_str(), 0600), 0);
    // Sparse: a valid start, then far more than a tune can be.
    WriteFile(dir_ / "huge.mid", tune);
    std::filesystem::resize_file(dir_ / "huge.mid", 64u * 1024 * 1024);
    const struct {
        const char* path;
        platform::MCIERROR error;
        // Set only for a RIFF file that is accepted; one that is refused, like RIFFCUT.MID, must
        // report false, so those rows leave the default.
        bool riff = false;
    } cases[] = {
        {"M:\\TUNE.MID", platform::MCIERR_NO_ERROR},
        {"M:\\RIFF.MID", platform::MCIERR_NO_ERROR, true},
        {"M:\\RIFFCUT.MID", platform::MCIERR_INVALID_FILE},
        {"M:\\RIFFBIG.MID", platform::MCIERR_INVALID_FILE},
        {"M:\\RIFFNONE.MID", platform::MCIERR_INVALID_FILE},
        {"M:\\TEXT.MID", platform::MCIERR_INVALID_FILE},
        {"M:\\EMPTY.MID", platform::MCIERR_INVALID_FILE},
        {"M:\\PICTURE.MID", platform::MCIERR_INVALID_FILE},
        {"M:\\CUT.MID", platform::MCIERR_INVALID_FILE},
        // Special files are refused without waiting on them.
        {"M:\\PIPE.MID", platform::MCIERR_INVALID_FILE},
        {"M:\\HUGE.MID", platform::MCIERR_INVALID_FILE},
        {"M:\\FOLDER.MID", platform::MCIERR_FILE_NOT_FOUND},
        {"M:\\MISSING.MID", platform::MCIERR_FILE_NOT_FOUND},
        {"Q:\\TUNE.MID", platform::MCIERR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        const platform::SequencerFileCheck check = platform::CheckSequencerFile(c.path);
        EXPECT_EQ(check.error, c.error) << c.path;
        EXPECT_EQ(check.riff, c.riff) << c.path;
        // The same path now goes through a real open, so the check and the command cannot drift
        // apart without failing here.
        const platform::MCIERROR open_error =
            Send(std::string("open \"") + c.path + "\" type sequencer alias Checked").error;
        EXPECT_EQ(open_error, c.error) << c.path;
        Send("close Checked");
    }
}

// Windows' sequencer plays a RIFF MIDI file under any name; so does this one,
// from its data chunk.
TEST_F(MciTest, PlaysARiffMidiFile) {
    WriteFile(dir_ / "Riff Tune.mid",
              test_support::RiffMidi(test_support::SmallTune(3, 240),
                                     test_support::RiffChunk("LIST", "INFOICMT\x01\0\0\0x")));
    // The quotes are needed for the space in the name; without them the path would end at "Riff".
    ASSERT_EQ(Send(R"(open "M:\Riff Tune.mid" type sequencer alias R)").error, 0u);
    ASSERT_EQ(Send("play R").error, 0u);
    ASSERT_EQ(SettledMode("R").text, "playing");
    ASSERT_TRUE(test_support::WaitForMoreAudio(dir_ / "out.wav", 0.6));
    // The close comes before the read because it is what completes the WAV header.
    EXPECT_EQ(Send("close R").error, 0u);
    const auto samples = test_support::ReadWavSamples(dir_ / "out.wav");
    ASSERT_TRUE(samples.has_value());
    EXPECT_GT(test_support::Rms(*samples), test_support::kSoundRms);
}

}  // namespace
