// SPDX-License-Identifier: GPL-3.0-or-later
// The emulator guard against real holders: QEMU's own qemu-io (Debian's
// qemu-utils) holding an image the way a running QEMU does, and a process
// that locks nothing but has the image open, as 86Box or Bochs would.
#include "image_guard.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "disk_containers.h"
#include "disk_image/image_backend.h"
#include "fat_images.h"
#include "platform/qemu_nbd_search.h"
#include "temp_dir.h"

namespace {

using platform::drives::ImageBusyReason;
using platform::drives::TakeEmulatorLocks;
using test_support::MustRun;
using test_support::Quote;
using test_support::Shell;
using test_support::TempDir;
using test_support::WriteFile;

// A program left running with the image: its standard input is a pipe kept
// open until the holder goes, so an interactive qemu-io waits for commands.
class Holder {
public:
    explicit Holder(const std::vector<std::string>& command) {
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], STDIN_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            std::vector<char*> argv;
            for (const std::string& part : command) {
                argv.push_back(const_cast<char*>(part.c_str()));
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(input[0]);
        input_ = input[1];
    }
    ~Holder() {
        close(input_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// Waits until `ready` holds, for at most five seconds.
template <typename Ready>
bool WaitFor(Ready ready) {
    for (int i = 0; i < 500; ++i) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class ImageGuardTest : public ::testing::Test {
protected:
    ImageGuardTest() {
        WriteFile(image_, std::string(1 << 20, '\0'));
        fd_ = open(image_.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~ImageGuardTest() override { close(fd_); }

    TempDir dir_;
    std::filesystem::path image_ = dir_ / "win95.img";
    int fd_ = -1;
};

TEST_F(ImageGuardTest, NobodyElseHoldsAFreshImage) {
    EXPECT_EQ(ImageBusyReason(fd_, image_), std::nullopt);
}

TEST_F(ImageGuardTest, NamesTheQemuThatHoldsTheImage) {
    const Holder qemu({"qemu-io", "-f", "raw", image_.string()});
    // QEMU opens the image a moment before it takes its locks: wait for them.
    ASSERT_TRUE(WaitFor([&] {
        return ImageBusyReason(fd_, image_).value_or("").find("QEMU's image locks") !=
               std::string::npos;
    }));
    const std::string reason = ImageBusyReason(fd_, image_).value_or("");
    EXPECT_NE(reason.find("QEMU's image locks"), std::string::npos) << reason;
    EXPECT_NE(reason.find("process " + std::to_string(qemu.pid()) + " (qemu-io)"),
              std::string::npos)
        << reason;
}

TEST_F(ImageGuardTest, NamesAProcessThatHasTheImageOpenWithoutLocks) {
    const Holder emulator({"sh", "-c", "exec 3<" + Quote(image_) + "; exec sleep 60"});
    // The shell opens the image and then becomes sleep: wait for the name
    // the holder ends up with, not the one it has for a moment.
    ASSERT_TRUE(WaitFor([&] {
        return ImageBusyReason(fd_, image_).value_or("").find("(sleep)") != std::string::npos;
    }));
    const std::string reason = ImageBusyReason(fd_, image_).value_or("");
    EXPECT_NE(reason.find("is open in process " + std::to_string(emulator.pid()) + " (sleep)"),
              std::string::npos)
        << reason;
    EXPECT_EQ(reason.find("QEMU"), std::string::npos) << reason;
}

// Where the kernel gives no lease (here: the image belongs to another user
// and the look runs without CAP_LEASE), the look in /proc still finds the
// holder, and still finds nobody when nobody holds the image.
TEST_F(ImageGuardTest, WithoutALeaseTheLookInProcAnswers) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to look as another user at root's image";
    }
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    std::filesystem::permissions(image_, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write |
                                             std::filesystem::perms::others_read);
    int said[2];
    ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
    const pid_t looker = fork();
    ASSERT_GE(looker, 0);
    if (looker == 0) {
        // As nobody: the image is not ours and CAP_LEASE is gone.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0) {
            _exit(3);
        }
        const int fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
        const bool refused = fcntl(fd, F_SETLEASE, F_WRLCK) != 0 && errno == EACCES;
        std::string text = refused ? "" : "the kernel gave a lease; ";
        text += "alone: " + ImageBusyReason(fd, image_).value_or("none") + "; ";
        {
            const Holder emulator({"sh", "-c", "exec 3<" + Quote(image_) + "; exec sleep 60"});
            WaitFor([&] {
                return ImageBusyReason(fd, image_).value_or("").find("(sleep)") !=
                       std::string::npos;
            });
            text += "held: " + ImageBusyReason(fd, image_).value_or("none") + " by " +
                    std::to_string(emulator.pid());
        }
        static_cast<void>(write(said[1], text.data(), text.size()));
        _exit(0);
    }
    close(said[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(said[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(said[0]);
    int status = 0;
    waitpid(looker, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::size_t by = text.rfind(" by ");
    ASSERT_NE(by, std::string::npos) << text;
    EXPECT_EQ(text.find("the kernel gave a lease"), std::string::npos) << text;
    EXPECT_NE(text.find("alone: none; "), std::string::npos) << text;
    EXPECT_NE(text.find("is open in process " + text.substr(by + 4) + " (sleep)"),
              std::string::npos)
        << text;
}

// A holder is named by the program it was started as, in full, where the
// kernel's own name for it stops at 15 characters; a name that would break
// the message's line is shown with '?' in place of what cannot be printed.
TEST_F(ImageGuardTest, NamesTheHolderByItsCommandLine) {
    const struct {
        const char* program;
        const char* shown;
    } cases[] = {
        {"qemu-system-i386", "(qemu-system-i386)"},
        {"emu\nlator\t95", "(emu?lator?95)"},
    };
    const std::string sleep = MustRun("command -v sleep | tr -d '\\n'");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::filesystem::path program = dir_ / c.program;
        std::filesystem::create_symlink(sleep, program);
        const Holder emulator(
            {"sh", "-c", "exec 3<" + Quote(image_) + "; exec " + Quote(program) + " 60"});
        ASSERT_TRUE(WaitFor([&] {
            return ImageBusyReason(fd_, image_).value_or("").find(c.shown) != std::string::npos;
        })) << ImageBusyReason(fd_, image_).value_or("");
        const std::string reason = ImageBusyReason(fd_, image_).value_or("");
        EXPECT_NE(reason.find("process " + std::to_string(emulator.pid()) + " " + c.shown),
                  std::string::npos)
            << reason;
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    }
}

// While we hold the locks a QEMU that starts refuses the image, and once we
// let go it takes it.
TEST_F(ImageGuardTest, QemuStartedWhileWeWriteRefusesTheImage) {
    ASSERT_TRUE(TakeEmulatorLocks(fd_));
    const auto refused = Shell("qemu-io -f raw " + Quote(image_) + " -c 'read 0 512'");
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("lock"), std::string::npos) << refused.output;
    close(fd_);
    fd_ = -1;
    const auto taken = Shell("qemu-io -f raw " + Quote(image_) + " -c 'read 0 512'");
    EXPECT_EQ(taken.status, 0) << taken.output;
}

// The helper that serves an image QEMU keeps to this program is not another
// holder of it; another program's qemu-nbd is one.
TEST(ImageGuardHelpers, OurHelpersAreNotTakenForAnotherHolder) {
    const TempDir dir;
    const TempDir runtime;
    const test_support::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
    const std::filesystem::path image = dir / "win95.qcow2";
    WriteFile(dir / "disk.raw", std::string(1 << 20, '\0'));
    test_support::QemuImgConvert(dir / "disk.raw", image, "qcow2");
    const auto reader = disk_image::OpenImageBackend(image, disk_image::ImageAccess::kReadOnly,
                                                     platform::FindQemuNbd());
    const int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(ImageBusyReason(fd, image), std::nullopt);
    const std::filesystem::path socket = runtime / "other.sock";
    test_support::MustRun("qemu-nbd -r -f qcow2 -k " + Quote(socket) + " " + Quote(image) +
                          " >/dev/null 2>&1 & echo");
    ASSERT_TRUE(WaitFor([&] { return test_support::QemuNbdServing(image).size() == 2; }));
    EXPECT_NE(ImageBusyReason(fd, image).value_or("").find("(qemu-nbd)"), std::string::npos);
    for (const pid_t pid : test_support::QemuNbdServing(image)) {
        if (!disk_image::IsOwnHelper(pid)) {
            kill(pid, SIGTERM);
        }
    }
    close(fd);
}

}  // namespace
