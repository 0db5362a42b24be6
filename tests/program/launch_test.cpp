// SPDX-License-Identifier: GPL-3.0-or-later
// `tessary -- COMMAND`, run as a launcher's user runs it. COMMAND is a small
// script that writes down, the moment it starts, whether Tessary still runs,
// what C:\LOGO.SYS holds, where it runs and what it was given, and whether
// Tessary still has the disk image open; it then waits for the test's word
// before it ends, which comes once Tessary's run is over and it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fat_images.h"
#include "lock_fixtures.h"
#include "program_runner.h"
#include "temp_dir.h"
#include "tune_fixtures.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProgramRun;
using test_support::ProgramStart;
using test_support::Quote;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

const std::string kOldLogo(1000, 'o');
const std::string kPicture(2000, 'p');

// $LOGO_CHECK is a shell test that holds when LOGO.SYS holds the new
// picture; $IMAGE, when set, is the image whose holders it counts, and
// $QEMU_IO_FORMAT, when set, has qemu-io open that image for writing, which
// it can only while nobody holds QEMU's locks on it.
const char* const kRecorder = R"script(#!/bin/sh
echo started >> "$RECORD.starts"
{
  if kill -0 "$PPID" 2>/dev/null; then echo "tessary running"; else echo "tessary gone"; fi
  if eval "$LOGO_CHECK"; then echo "new picture"; else echo "old picture"; fi
  if [ -n "$IMAGE" ]; then
    echo "image open in tessary: $(ls -l /proc/$PPID/fd 2>/dev/null | grep -cF -- "$IMAGE")"
  fi
  if [ -n "$QEMU_IO_FORMAT" ]; then
    size=$(stat -c %s "$IMAGE")
    qemu-io -f "$QEMU_IO_FORMAT" -c "write -P 0x5a $((size - 512)) 512" "$IMAGE" >/dev/null 2>&1
    echo "qemu-io: $?"
  fi
  echo "working directory: $(pwd)"
  echo "mark: $MARK"
  for argument in "$@"; do echo "argument: $argument"; done
} > "$RECORD.part"
# Before the record, as once Tessary has gone its stdout is a pipe nobody
# reads any more.
echo "the command speaks"
mv "$RECORD.part" "$RECORD"
i=0
while [ ! -e "$RECORD.go" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
echo ended > "$RECORD.end"
exit 7
)script";

// Whether the process is Tessary with its run over, waiting for its command.
bool IsWaitingForTheCommand(pid_t pid) {
    return ReadFile("/proc/" + std::to_string(pid) + "/comm") == "tessary-wait\n";
}

bool WaitFor(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class LaunchTest : public ::testing::Test {
protected:
    LaunchTest() {
        WriteFile(bin_ / "recorder", kRecorder);
        fs::permissions(bin_ / "recorder", fs::perms::owner_all);
        fs::create_directories(working_dir_);
    }

    // Drive C as a host folder with one picture a run copies over LOGO.SYS.
    void MakeFolderDrive(const std::string& settings) {
        WriteFile(dir_ / "drive_c/WINDOWS/WIN.INI", "[Tessary]\nMainPath=C:\\TESSARY\n");
        WriteFile(dir_ / "drive_c/TESSARY/TESSARY.INI", settings);
        WriteFile(dir_ / "drive_c/TESSARY/SUNSET.BMP", kPicture);
        WriteFile(dir_ / "drive_c/LOGO.SYS", kOldLogo);
        WriteFile(dir_ / "picture", kPicture);
        drive_c_ = dir_ / "drive_c";
        logo_check_ = "cmp -s " + Quote(drive_c_ / "LOGO.SYS") + " " + Quote(dir_ / "picture");
    }

    // Drive C as a FAT disk image in `format` (raw or qcow2), with the
    // picture and a tune inside.
    void MakeImageDrive(const std::string& settings, const std::string& format = "raw") {
        const fs::path image = dir_ / "win95.img";
        test_support::MustRun("truncate -s 16M " + Quote(image) + " && mkfs.fat -F 16 " +
                              Quote(image));
        test_support::Mmd(image, 0, "::WINDOWS");
        test_support::Mmd(image, 0, "::TESSARY");
        Put(image, "[Tessary]\r\nMainPath=C:\\TESSARY\r\n", "::WINDOWS/WIN.INI");
        Put(image, settings, "::TESSARY/TESSARY.INI");
        Put(image, kPicture, "::TESSARY/SUNSET.BMP");
        Put(image, test_support::SmallTune(6, 480), "::TESSARY/WALTZ.MID");
        Put(image, kOldLogo, "::LOGO.SYS");
        WriteFile(dir_ / "picture", kPicture);
        image_format_ = format;
        drive_c_ = image;
        if (format != "raw") {
            drive_c_ = dir_ / ("win95." + format);
            test_support::MustRun("qemu-img convert -O " + format + " " + Quote(image) + " " +
                                  Quote(drive_c_) + " && rm " + Quote(image));
        }
        logo_check_ = RawCopyCommand() + " && " +
                      test_support::Mtools("mtype", dir_ / "raw.img", 0, "::LOGO.SYS") +
                      " | cmp -s - " + Quote(dir_ / "picture");
    }

    // Drive C's image as a raw volume in dir_/raw.img, for the FAT tools; a
    // plain copy first, which no lock on the image keeps from being read.
    std::string RawCopyCommand() const {
        const std::string copy = "cp " + Quote(drive_c_) + " " + Quote(dir_ / "copy.img");
        if (image_format_ == "raw") {
            return copy + " && mv " + Quote(dir_ / "copy.img") + " " + Quote(dir_ / "raw.img");
        }
        return copy + " && qemu-img convert -f " + image_format_ + " -O raw " +
               Quote(dir_ / "copy.img") + " " + Quote(dir_ / "raw.img");
    }

    void Put(const fs::path& image, const std::string& bytes, const std::string& dos_path) {
        WriteFile(dir_ / "put", bytes);
        test_support::Mcopy(image, 0, dir_ / "put", dos_path);
    }

    ProgramRun Run(std::vector<std::string> arguments,
                   std::map<std::string, std::optional<std::string>> environment = {},
                   std::function<bool()> terminate_when = {}) {
        ProgramStart start;
        start.arguments = std::move(arguments);
        start.working_dir = working_dir_;
        const char* path = std::getenv("PATH");
        start.environment = {
            {"TESSARY_DRIVE_C", drive_c_.string()},
            {"TESSARY_START_IN", "C:\\TESSARY"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"TESSARY_SOUNDFONT", test_support::kTestSoundFont},
            {"TESSARY_AUDIO_DRIVER", "file"},
            {"TESSARY_AUDIO_FILE", (dir_ / "tune.wav").string()},
            {"PATH", bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"RECORD", record_.string()},
            {"LOGO_CHECK", logo_check_},
            {"MARK", "from tessary's environment"}};
        for (auto& [name, value] : environment) {
            start.environment[name] = value;
        }
        start.terminate_when = std::move(terminate_when);
        // The command is let go once Tessary waits for it: its run is over.
        start.watch = [this](pid_t pid) {
            if (IsWaitingForTheCommand(pid)) {
                WriteFile(record_.string() + ".go", "");
            }
        };
        return test_support::RunProgramProcess(TESSARY_PROGRAM, start);
    }

    // What the command wrote down at its start, once it has.
    std::string Record() const { return WaitFor(record_) ? ReadFile(record_) : "(no record)"; }

    // Whether the command ended as it does when it is let go.
    bool CommandEndedWhenLetGo() const { return fs::exists(record_.string() + ".end"); }

    bool LogoIsOld() const {
        if (fs::is_directory(drive_c_)) {
            return ReadFile(drive_c_ / "LOGO.SYS") == kOldLogo;
        }
        test_support::MustRun(RawCopyCommand());
        return test_support::Mtype(dir_ / "raw.img", 0, "::LOGO.SYS").output == kOldLogo;
    }

    TempDir dir_;
    fs::path bin_ = dir_ / "bin";
    fs::path working_dir_ = dir_ / "elsewhere";  // not the start folder
    fs::path record_ = dir_ / "record";
    fs::path drive_c_;
    std::string image_format_;
    std::string logo_check_;
    const std::vector<std::string> command_ = {"--", "recorder", "two words", "$HOME", "*"};
};

struct MomentCase {
    std::string name;
    std::string settings;
    std::function<void(const fs::path& drive_c)> setup = {};
    bool picture_changes = false;
    bool error_box = false;  // the run then waits for a click: ended by SIGTERM
};

// The moment COMMAND starts: once the picture step is over, whatever its
// outcome, before the error box it may bring, and long before Tessary's run
// is over; Tessary then waits for it and ends with its exit status. A
// SIGTERM that ends the run (the error box's, here) is passed on to it.
TEST_F(LaunchTest, CommandStartsWhenThePictureStepIsOver) {
    const std::vector<MomentCase> cases = {
        {"the picture changed", "[General]\nNumPics=1\nNumSeconds=1\n", {}, true},
        {"NumPics 0: the picture left alone", "[General]\nNumSeconds=1\n"},
        {"NumPics not a number", "[General]\nNumPics=abc\nNumSeconds=1\n", {}, false, true},
        {"LOGO.SYS read-only: the picture step fails", "[General]\nNumPics=1\nNumSeconds=1\n",
         [](const fs::path& drive_c) {
             fs::permissions(drive_c / "LOGO.SYS", fs::perms::owner_read);
         },
         false, true},
    };
    for (const MomentCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "drive_c");
        for (const char* suffix : {"", ".go", ".end"}) {
            fs::remove(record_.string() + suffix);
        }
        MakeFolderDrive(c.settings);
        if (c.setup) {
            c.setup(drive_c_);
        }
        const ProgramRun run =
            Run(command_, {},
                c.error_box ? std::function<bool()>([this] { return fs::exists(record_); })
                            : std::function<bool()>());
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, c.error_box ? 128 + SIGTERM : 7) << "signal " << run.signal << "\n"
                                                                  << run.err;
        const std::string record = Record();
        EXPECT_EQ(record, std::string("tessary running\n") +
                              (c.picture_changes ? "new picture\n" : "old picture\n") +
                              "working directory: " + fs::canonical(working_dir_).string() +
                              "\nmark: from tessary's environment\n"
                              "argument: two words\nargument: $HOME\nargument: *\n");
        EXPECT_NE(run.out.find("the command speaks"), std::string::npos) << run.out;
        EXPECT_EQ(CommandEndedWhenLetGo(), !c.error_box);
        EXPECT_EQ(LogoIsOld(), !c.picture_changes);
    }
}

// How a fake X server treats the connections it is offered.
enum class XServerManner {
    kSilent,        // takes them and never answers
    kClosesAtOnce,  // accepts each one and closes it
    kRefuses,       // reads the client's setup request and answers "Failed"
};

// An X display served by a fake server, at a display number of its own (in
// the abstract namespace, which X clients on Linux try first and which
// leaves no file behind). Its socket answers the program's cheap look, so
// the start-up work is done before Qt; all but a silent one then make Qt's
// start fail.
class FakeXServer {
public:
    explicit FakeXServer(XServerManner manner) : manner_(manner) {
        for (int number = 5000 + static_cast<int>(getpid() % 1000); number < 7000; ++number) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
            std::copy(name.begin(), name.end(), address.sun_path + 1);
            const auto length =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                listen(fd_, 8) == 0) {
                display_ = ":" + std::to_string(number);
                break;
            }
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0 && manner_ != XServerManner::kSilent && pipe2(stop_, O_CLOEXEC) == 0) {
            server_ = std::thread([this] { Serve(); });
        }
    }
    ~FakeXServer() {
        if (server_.joinable()) {
            close(stop_[1]);
            server_.join();
            close(stop_[0]);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FakeXServer(const FakeXServer&) = delete;
    FakeXServer& operator=(const FakeXServer&) = delete;

    const std::string& Display() const { return display_; }

private:
    void Serve() {
        for (;;) {
            pollfd watched[] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(watched, 2, -1) < 0 || watched[1].revents != 0) {
                return;
            }
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            if (manner_ == XServerManner::kRefuses) {
                Refuse(client);
            }
            close(client);
        }
    }

    // The connection setup's "Failed" answer: status 0, the reason's length,
    // protocol 11.0, then the reason padded to 4 bytes and its length in
    // 4-byte units.
    static void Refuse(int client) {
        // The setup request's fixed part (a client that only looked sends
        // nothing and is answered all the same).
        pollfd readable = {client, POLLIN, 0};
        char request[12];
        if (poll(&readable, 1, 2000) > 0) {
            const ssize_t ignored = recv(client, request, sizeof request, MSG_DONTWAIT);
            (void)ignored;
        }
        const std::string reason = "no clients allowed here";
        std::string answer = {0, static_cast<char>(reason.size()), 11, 0, 0, 0};
        const std::size_t padded = (reason.size() + 3) / 4 * 4;
        answer += static_cast<char>(padded / 4);
        answer += '\0';
        answer += reason;
        answer.resize(8 + padded, '\0');
        const ssize_t ignored = send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        (void)ignored;
    }

    XServerManner manner_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread server_;
    std::string display_;
};

// The command does not wait for Qt: it starts, after the picture step, while
// Qt is still waiting for the display's server, here for ever.
TEST_F(LaunchTest, CommandStartsBeforeQtHasItsDisplay) {
    MakeFolderDrive("[General]\nNumPics=1\nNumSeconds=1\n");
    const FakeXServer server(XServerManner::kSilent);
    ASSERT_FALSE(server.Display().empty());
    const ProgramRun run =
        Run(command_, {{"DISPLAY", server.Display()}, {"QT_QPA_PLATFORM", "xcb"}},
            [this] { return fs::exists(record_); });
    ASSERT_FALSE(run.timed_out) << "the command did not start while Qt waited";
    const std::string record = Record();
    EXPECT_EQ(record.substr(0, record.find("working directory")), "tessary running\nnew picture\n");
    // Ended, as the test ends it, by the SIGTERM Tessary passed on.
    EXPECT_EQ(run.exit_code, 128 + SIGTERM) << "signal " << run.signal << "\n" << run.err;
}

struct QtFailureCase {
    std::string name;
    XServerManner manner;
    bool image_with_tune = false;  // else a host folder and no tune
};

// A display whose socket answers but whose server will not have Qt: the
// picture step and the command's start were done before Qt found out, and
// the tune's step may still be under way. The command is not started again;
// Tessary says it has no display, lets go of what it holds, waits for the
// command as at the end of any run, and ends with its status. With no
// command it ends with 1.
TEST_F(LaunchTest, WhenQtFailsAfterTheCommandStartedItIsWaitedFor) {
    const std::vector<QtFailureCase> cases = {
        {"the server closes the connection", XServerManner::kClosesAtOnce},
        {"the server refuses the client, an image and a tune", XServerManner::kRefuses, true},
    };
    for (const QtFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto make_drive = [&] {
            fs::remove_all(dir_ / "drive_c");
            fs::remove(dir_ / "win95.img");
            if (c.image_with_tune) {
                MakeImageDrive("[General]\r\nNumPics=1\r\nNumMidis=1\r\nNumSeconds=1\r\n");
            } else {
                MakeFolderDrive("[General]\nNumPics=1\nNumSeconds=1\n");
            }
        };
        for (const char* suffix : {"", ".go", ".end", ".starts"}) {
            fs::remove(record_.string() + suffix);
        }
        make_drive();
        const FakeXServer server(c.manner);
        ASSERT_FALSE(server.Display().empty());
        const std::map<std::string, std::optional<std::string>> environment = {
            {"DISPLAY", server.Display()}, {"QT_QPA_PLATFORM", "xcb"}};
        const std::string line = "tessary: cannot open the X display " + server.Display() +
                                 "; check DISPLAY or start it from your desktop\n";
        // The program's one line, last; the X library may have printed the
        // server's reason before it.
        const auto says_no_display = [&line](const std::string& err) {
            return err.ends_with(line) && err.find("tessary: ") == err.size() - line.size();
        };

        const ProgramRun run = Run(command_, environment);
        ASSERT_FALSE(run.timed_out);
        // The command's status, collected once it ended: it ends only when
        // let go, which is once Tessary waits for it.
        EXPECT_EQ(run.exit_code, 7) << "signal " << run.signal << "\n" << run.err;
        EXPECT_TRUE(CommandEndedWhenLetGo());
        EXPECT_EQ(ReadFile(record_.string() + ".starts"), "started\n");
        const std::string record = Record();
        EXPECT_EQ(record.substr(0, record.find("working directory")),
                  "tessary running\nnew picture\n");
        EXPECT_TRUE(says_no_display(run.err)) << run.err;

        make_drive();
        const ProgramRun alone = Run({}, environment);
        ASSERT_FALSE(alone.timed_out);
        EXPECT_EQ(alone.exit_code, 1) << "signal " << alone.signal << "\n" << alone.err;
        EXPECT_TRUE(says_no_display(alone.err)) << alone.err;
        EXPECT_FALSE(LogoIsOld());
        if (c.image_with_tune) {
            EXPECT_EQ(test_support::FsckFindings(dir_ / "raw.img"), std::vector<std::string>{});
        }
    }
}

// With drive C a disk image, the command finds the image free: Tessary has
// closed it and holds none of its locks, nor does any helper it started, so
// qemu-io can open it for writing. The rest of the settings and the tune,
// inside the image, were read before, and the tune plays.
class ImageLaunchTest : public LaunchTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ImageLaunchTest, CommandFindsTheImageFreeAndTheTuneStillPlays) {
    const std::string format = GetParam();
    MakeImageDrive("[General]\r\nNumPics=1\r\nNumMidis=1\r\nNumSeconds=2\r\n", format);
    const ProgramRun run =
        Run(command_, {{"IMAGE", drive_c_.string()}, {"QEMU_IO_FORMAT", format}});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 7) << "signal " << run.signal << "\n" << run.err;
    const std::string record = Record();
    EXPECT_EQ(record.substr(0, record.find("working directory")),
              "tessary running\nnew picture\nimage open in tessary: 0\nqemu-io: 0\n");
    EXPECT_TRUE(CommandEndedWhenLetGo());

    const auto samples = test_support::ReadWavSamples(dir_ / "tune.wav");
    ASSERT_TRUE(samples.has_value()) << "no tune was played";
    EXPECT_GT(test_support::Rms(*samples), test_support::kSoundRms);
    test_support::MustRun(RawCopyCommand());
    EXPECT_EQ(test_support::FsckFindings(dir_ / "raw.img"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageLaunchTest, ::testing::Values("raw", "qcow2"));

// An image that another program holds is refused (and the error box says
// so), but the command starts all the same.
TEST_F(LaunchTest, ARefusedImageStillStartsTheCommand) {
    MakeImageDrive("[General]\r\nNumPics=1\r\nNumSeconds=1\r\n");
    const test_support::LockHeldByChild holder(drive_c_, test_support::LockKind::kOfdWrite);
    const ProgramRun run =
        Run(command_, {{"IMAGE", drive_c_.string()}}, [this] { return fs::exists(record_); });
    ASSERT_FALSE(run.timed_out);
    const std::string record = Record();
    EXPECT_EQ(record.substr(0, record.find("working directory")),
              "tessary running\nold picture\nimage open in tessary: 0\n");
    EXPECT_NE(run.err.find("tessary: "), std::string::npos) << "the refusal is named";
    EXPECT_EQ(run.exit_code, 128 + SIGTERM) << "the SIGTERM was passed on to the command";
    EXPECT_TRUE(LogoIsOld());
}

// A command that cannot be started is one line on stderr; the run is what
// it would have been without it.
TEST_F(LaunchTest, ACommandThatCannotStartIsOneLineAndTheRunGoesOn) {
    MakeFolderDrive("[General]\nNumPics=1\nNumSeconds=1\n");
    const ProgramRun run = Run({"--", "no-such-emulator", "-hda", "win95.img"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << "signal " << run.signal;
    const std::string line =
        "tessary: cannot start 'no-such-emulator': No such file or directory\n";
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("tessary: ", run.err.find(line) + 1), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(LogoIsOld());
}

struct NoDisplayCase {
    std::string name;
    std::map<std::string, std::optional<std::string>> environment;
    std::string line;
};

// Without a display the command runs in Tessary's place: its exit status is
// then the command's, and nothing of the run is done. Both ways of having no
// display: none named, and one that nobody serves (which Qt finds out).
TEST_F(LaunchTest, WithoutADisplayTheCommandRunsInTessarysPlace) {
    MakeFolderDrive("[General]\nNumPics=1\nNumSeconds=1\n");
    WriteFile(record_.string() + ".go", "");  // nothing to wait for
    const std::vector<NoDisplayCase> cases = {
        {"none named",
         {{"DISPLAY", {}}, {"WAYLAND_DISPLAY", {}}, {"QT_QPA_PLATFORM", "xcb"}},
         "tessary: cannot open the X display; set DISPLAY or start it from your desktop\n"},
        {"one nobody serves",
         {{"DISPLAY", ":4093"}, {"QT_QPA_PLATFORM", "xcb"}},
         "tessary: cannot open the X display :4093; check DISPLAY"},
    };
    for (const NoDisplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record_);
        const ProgramRun run = Run(command_, c.environment);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 7);
        EXPECT_EQ(run.err.rfind(c.line, 0), 0u) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_NE(Record().find("old picture\nworking directory: " +
                                fs::canonical(working_dir_).string()),
                  std::string::npos);
        EXPECT_TRUE(LogoIsOld());

        const ProgramRun missing = Run({"--", "no-such-emulator"}, c.environment);
        EXPECT_EQ(missing.exit_code, 127);
        EXPECT_NE(missing.err.find("\ntessary: cannot start 'no-such-emulator': No such file or "
                                   "directory\n"),
                  std::string::npos)
            << missing.err;
    }
}

// --check names the command and whether PATH finds it, and starts nothing.
TEST_F(LaunchTest, CheckSaysWhatWouldStartAndStartsNothing) {
    MakeFolderDrive("[General]\nNumPics=1\nNumSeconds=1\n");
    const ProgramRun found = Run({"--check", "--", "recorder", "two words"});
    EXPECT_EQ(found.exit_code, 0);
    EXPECT_NE(found.out.find("ok      command: recorder 'two words', found at " +
                             (bin_ / "recorder").string()),
              std::string::npos)
        << found.out;
    const ProgramRun missing = Run({"--check", "--", "no-such-emulator"});
    EXPECT_NE(missing.out.find("PROBLEM command: no-such-emulator, not found"), std::string::npos)
        << missing.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_TRUE(LogoIsOld());
}

}  // namespace
