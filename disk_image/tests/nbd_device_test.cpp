// SPDX-License-Identifier: GPL-3.0-or-later
// The NBD device against the real thing: qemu-nbd serving images qemu-img
// made, qemu-img reading them back and checking them, qemu-io holding them
// as a running QEMU does.
#include "disk_image/nbd_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "disk_containers.h"
#include "disk_image/image_backend.h"
#include "disk_image/nbd_library.h"
#include "disk_image/qemu_nbd_process.h"
#include "fat_images.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using disk_image::ContainerFormat;
using disk_image::ImageAccess;
using disk_image::OpenImageBackend;
using disk_image::QemuNbdProgram;
using fat::BlockDevice;
using fat::ImageError;
using Reason = fat::ImageError::Reason;
using test_support::LocksOn;
using test_support::MustRun;
using test_support::Noise;
using test_support::Patch;
using test_support::QemuImgCheckFindings;
using test_support::QemuNbdServing;
using test_support::Quote;
using test_support::ScopedEnv;
using test_support::Shell;
using test_support::Slurp;
using test_support::TempDir;
using test_support::WriteFile;

// Puts images made by qemu-img behind the block device under test and compares what it reads and
// writes with the bytes in `disk_`. The fixture keeps the image, the runtime folder and the tool
// paths; a test usually builds `image_` with Make and opens it with Open, and both use the members
// as they stand at the call. The results are then judged from outside the device, by the helper
// processes, the file locks and qemu-img's own reading. Where a test checks what is left after
// closing, the device sits in an inner scope. Later tests stop or kill the helper, or the program
// that started it.
constexpr std::size_t kDiskBytes = 8 << 20;

std::span<std::byte> Bytes(std::string& text) {
    return {reinterpret_cast<std::byte*>(text.data()), text.size()};
}
// The span borrows the string's storage. A temporary such as Bytes(Noise(512, 4)) lands in this
// overload and lives until the end of the full call, which is long enough for a Write but not for
// a span kept in a variable.
std::span<const std::byte> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Polls every 10 ms. The condition is tried before the clock is looked at, so it gets at least one
// try even with a limit of zero, and one last try after the final sleep. A slow `ready` is not
// interrupted and can overrun the limit.
template <typename Ready>
bool WaitFor(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Compares containers by the disk inside them, since two images of the same disk can differ in
// layout. The raw copy lies next to the image and is removed once read.
std::string BackToRaw(const fs::path& image) {
    const fs::path raw = image.parent_path() / "back.raw";
    test_support::QemuImgToRaw(image, raw);
    std::string bytes = Slurp(raw);
    fs::remove(raw);
    return bytes;
}

// A program left running with the image, as a running QEMU holds it.
class QemuIo {
public:
    QemuIo(const fs::path& image, const char* format) {
        int input[2];
        // Both ends close on exec. Otherwise qemu-io would inherit the writing end of its own
        // input, never see end of file, and the destructor would wait for ever.
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            // dup2 leaves close-on-exec off on the copy, so standard input survives the exec while
            // the original descriptors do not.
            dup2(input[0], STDIN_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execlp("qemu-io", "qemu-io", "-f", format, image.c_str(), nullptr);
            // Reached only if the exec fails. _exit keeps the child from running the test
            // program's exit handlers or flushing its copied buffers.
            _exit(127);
        }
        close(input[0]);
        input_ = input[1];
        // The fork returns long before qemu-io has opened the image. A test that went on at once
        // could get in ahead of its locks.
        EXPECT_TRUE(WaitFor([&] { return !LocksOn(image).empty(); }));
    }
    ~QemuIo() {
        // End of file on its input makes qemu-io quit, so this must come before the waitpid, which
        // would otherwise block.
        close(input_);
        waitpid(pid_, nullptr, 0);
    }
    // A copy would close the same descriptor and wait for the same process a second time.
    QemuIo(const QemuIo&) = delete;
    QemuIo& operator=(const QemuIo&) = delete;

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// The order of the members matters, as they are built from the top: `runtime_` must exist before
// `runtime_dir_` takes its path, and `dir_` before `image_`.
class NbdDeviceTest : public ::testing::Test {
protected:
    // `disk_` converted by qemu-img into `format_and_options`, at image_.
    void Make(const std::string& format_and_options) {
        WriteFile(dir_ / "disk.raw", disk_);
        test_support::QemuImgConvert(dir_ / "disk.raw", image_, format_and_options);
    }

    std::unique_ptr<BlockDevice> Open(ImageAccess access) {
        return OpenImageBackend(image_, access, qemu_nbd_).device;
    }

    TempDir dir_;
    TempDir runtime_;
    ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", runtime_.path().string()};
    fs::path image_ = dir_ / "win95.qcow2";
    std::string disk_ = Noise(kDiskBytes, 1);
    // tr removes the newline that `command -v` prints, which would otherwise become part of the
    // path.
    QemuNbdProgram qemu_nbd_{fs::path(MustRun("command -v qemu-nbd | tr -d '\\n'")),
                             {},
                             fs::path(MustRun("command -v qemu-img | tr -d '\\n'"))};
};

TEST_F(NbdDeviceTest, ServesEachFormatAsQemuImgReadsItBack) {
    const struct {
        const char* name;
        const char* format_and_options;
    } formats[] = {
        {"qcow2", "qcow2"},
        {"qcow2 over a backing file", ""},
        {"VDI", "vdi"},
        {"VMDK monolithicSparse", "vmdk"},
        {"VMDK monolithicFlat", "vmdk -o subformat=monolithicFlat"},
        {"dynamic VHD", "vpc -o subformat=dynamic,force_size=on"},
        {"VHDX", "vhdx"},
    };
    for (const auto& format : formats) {
        SCOPED_TRACE(format.name);
        // Starts each format with an empty folder, so that no extent or backing file of the one
        // before can be picked up.
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            fs::remove(entry.path());
        }
        std::string base_before;
        // An empty string stands for the case qemu-img convert is not used for directly: an empty
        // qcow2 on top of a full one. Reads fall through to the base until a write puts clusters
        // in the top image.
        if (*format.format_and_options == '\0') {
            image_ = dir_ / "top.qcow2";
            const fs::path base = dir_ / "base.qcow2";
            WriteFile(dir_ / "disk.raw", disk_);
            MustRun("qemu-img convert -O qcow2 " + Quote(dir_ / "disk.raw") + " " + Quote(base));
            MustRun("qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 " + Quote(image_));
            base_before = Slurp(base);
        } else {
            image_ = dir_ / "win95.img";
            Make(format.format_and_options);
        }
        std::string expected = disk_;
        {
            // The inner scope closes the device before qemu-img checks and converts the image,
            // since a writer still open would hold its locks.
            const auto device = Open(ImageAccess::kReadWrite);
            ASSERT_EQ(device->size_bytes(), kDiskBytes);
            // Neither end of this read falls on a sector: 1234567 is 2411 * 512 + 135, and the odd
            // length ends 8 bytes short of a boundary.
            std::string read(70001, '\0');
            device->Read(1234567, Bytes(read));
            EXPECT_TRUE(read == disk_.substr(1234567, read.size()));
            // Whole blocks and parts of blocks alike.
            for (const auto& [offset, size] : {std::pair<std::size_t, std::size_t>{777, 100000},
                                               {4 << 20, 1 << 20},
                                               {kDiskBytes - 3, 3}}) {
                // The offset is the seed, so the three writes carry different data. They start
                // inside a sector (777), cover a whole aligned MiB at 4 MiB, and end on the disk's
                // last byte (8388605 + 3 = 8388608).
                const std::string data = Noise(size, static_cast<std::uint32_t>(offset));
                device->Write(offset, Bytes(data));
                expected.replace(offset, size, data);
            }
            device->Flush();
            // The first 70001 bytes take in 777 untouched ones and then 69224 of the first write,
            // so old and new data meet inside one read.
            device->Read(0, Bytes(read));
            EXPECT_TRUE(read == expected.substr(0, read.size()));
        }
        EXPECT_TRUE(QemuNbdServing(image_).empty());
        EXPECT_EQ(QemuImgCheckFindings(image_), "");
        EXPECT_TRUE(BackToRaw(image_) == expected);
        // Writes to an overlay belong in the top image. Other images may share the base, so it
        // must stay the same byte for byte.
        if (!base_before.empty()) {
            EXPECT_TRUE(Slurp(dir_ / "base.qcow2") == base_before) << "the backing file changed";
        }
    }
}

// Makes the VHD footer at `footer_offset` one 86Box would write: its own
// creator ("mvhd") and the CHS geometry that fits within the disk, which
// here holds fewer sectors than the disk. The checksum is the one's
// complement of the sum of the footer's bytes, its own four left out.
void As86BoxWritesIt(const fs::path& image, std::uint64_t footer_offset) {
    Patch(image, footer_offset + 28, "mvhd");
    // The length is given because the text begins with a zero byte, at which a plain C string
    // would end. VHD fields are big-endian: 00 26 is 38 cylinders.
    Patch(image, footer_offset + 56, std::string("\x00\x26\x10\x3f", 4));  // 38 x 16 x 63
    // Zeroed before the sum is taken, so that the old checksum adds nothing to the new one.
    Patch(image, footer_offset + 64, std::string(4, '\0'));
    const std::string footer = Slurp(image).substr(footer_offset, 512);
    std::uint32_t sum = 0;
    for (const char c : footer) {
        // Where char is signed, bytes from 0x80 up would be subtracted without this cast.
        sum += static_cast<unsigned char>(c);
    }
    sum = ~sum;
    // High byte first. A sum of 0x00001234 becomes 0xFFFFEDCB and is stored as FF FF ED CB.
    const std::string checksum = {static_cast<char>(sum >> 24), static_cast<char>(sum >> 16),
                                  static_cast<char>(sum >> 8), static_cast<char>(sum)};
    Patch(image, footer_offset + 64, checksum);
}

TEST_F(NbdDeviceTest, DynamicVhdHasItsFootersSizeWhoeverMadeIt) {
    image_ = dir_ / "win95.vhd";
    disk_ = Noise(20000256, 2);
    Make("vpc -o subformat=dynamic,force_size=on");
    // A dynamic VHD has a copy of its footer at the start and the footer itself in the last 512
    // bytes. Both are changed so that they agree whichever is read.
    As86BoxWritesIt(image_, 0);
    As86BoxWritesIt(image_, fs::file_size(image_) - 512);
    // QEMU left to itself trusts the geometry and loses the end of the disk.
    const std::string guessed = MustRun("qemu-img info -f vpc " + Quote(image_));
    // Checks the premise of the test: 38 * 16 * 63 is 38304 sectors, or 19611648 bytes, which is
    // 388608 fewer than the disk has. If QEMU stopped guessing this way, the rest would prove
    // nothing.
    ASSERT_NE(guessed.find("(19611648 bytes)"), std::string::npos) << guessed;
    const auto device = Open(ImageAccess::kReadOnly);
    ASSERT_EQ(device->size_bytes(), 20000256U);
    std::string tail(4096, '\0');
    // These last 4096 bytes start at 19996160, beyond the size the geometry gives, so a device of
    // the guessed size could not return them.
    device->Read(20000256 - tail.size(), Bytes(tail));
    EXPECT_TRUE(tail == disk_.substr(disk_.size() - tail.size()));
}

TEST_F(NbdDeviceTest, QcowTwoIsWrittenWithoutLazyRefcounts) {
    // The image itself asks for lazy refcounts, so the device has to override a setting stored in
    // the file.
    MustRun("qemu-img create -q -f qcow2 -o lazy_refcounts=on " + Quote(image_) + " 8M");
    const auto device = Open(ImageAccess::kReadWrite);
    // QEMU marks an image with lazy refcounts dirty (incompatible feature
    // bit 0: its refcounts are stale) when a write first allocates a
    // cluster, until it is closed.
    device->Write(5 << 20, Bytes(Noise(70000, 3)));
    // The incompatible features are a big-endian 64-bit field in bytes 72 to 79 of the header, so
    // bit 0 is in byte 79. The file is read while the device is still open, because a clean close
    // would clear the bit and hide the difference.
    EXPECT_EQ(Slurp(image_).at(79) & 1, 0);
}

TEST_F(NbdDeviceTest, ReaderTakesNoLocksSoWritersGoOn) {
    const struct {
        const char* made_as;
        const char* qemu_format;
    } formats[] = {{"qcow2", "qcow2"}, {"vmdk -o subformat=monolithicFlat", "vmdk"}};
    for (const auto& format : formats) {
        SCOPED_TRACE(format.made_as);
        Make(format.made_as);
        const auto reader = Open(ImageAccess::kReadOnly);
        EXPECT_EQ(LocksOn(image_), std::vector<std::string>{});
        // monolithicFlat keeps the data in a second file, named after the image with "-flat"
        // before the extension. The qcow2 pass has no such file, hence the check that it exists.
        const fs::path extent = dir_ / "win95-flat.qcow2";
        if (fs::exists(extent)) {
            EXPECT_EQ(LocksOn(extent), std::vector<std::string>{});
        }
        // Neither a writer of ours nor a QEMU is kept out.
        const auto writer = Open(ImageAccess::kReadWrite);
        // Changes only the first sector, so the reader's check at 4096 further down still compares
        // with the original `disk_`.
        writer->Write(0, Bytes(Noise(512, 4)));
        writer->Flush();
        // qemu-io opens for writing unless told otherwise, so it must be turned away here. This
        // shows that the writer does hold locks and that it is the reader alone that goes without.
        const auto qemu = Shell("qemu-io -f " + std::string(format.qemu_format) +
                                " -c 'read 0 512' " + Quote(image_));
        EXPECT_NE(qemu.output.find("Failed to get"), std::string::npos) << "the writer's locks";
        std::string read(512, '\0');
        reader->Read(4096, Bytes(read));
        EXPECT_TRUE(read == disk_.substr(4096, 512));
    }
}

TEST_F(NbdDeviceTest, ReaderDoesNotKeepAnEmulatorOut) {
    Make("qcow2");
    const auto reader = Open(ImageAccess::kReadOnly);
    // A write needs QEMU's write lock, which a reader holding shared locks of its own could block.
    const auto qemu = Shell("qemu-io -f qcow2 -c 'write 0 512' " + Quote(image_));
    EXPECT_EQ(qemu.status, 0) << qemu.output;
}

TEST_F(NbdDeviceTest, WriterIsRefusedWhileQemuHoldsTheImage) {
    Make("qcow2");
    const std::string before = Slurp(image_);
    {
        // Holds the image for the whole scope. Its end lets qemu-io finish before the file is
        // compared with `before`.
        const QemuIo qemu(image_, "qcow2");
        try {
            // A device that did open would be closed again at the end of this statement, and the
            // next line would then record the failure.
            Open(ImageAccess::kReadWrite);
            ADD_FAILURE() << "opened";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.reason(), Reason::kInUse) << e.what();
            EXPECT_NE(std::string(e.what()).find("Failed to get \"write\" lock"), std::string::npos)
                << e.what();
        }
        // A reader still reads it, as it reads a raw image QEMU runs.
        EXPECT_EQ(Open(ImageAccess::kReadOnly)->size_bytes(), kDiskBytes);
    }
    EXPECT_TRUE(Slurp(image_) == before);
    EXPECT_TRUE(QemuNbdServing(image_).empty());
}

TEST_F(NbdDeviceTest, WithoutQemuNbdOrLibnbdSaysWhatToInstallAndLeavesTheImage) {
    Make("qcow2");
    const std::string before = Slurp(image_);
    // A copy, because the loop replaces `qemu_nbd_` and the libnbd case needs the working program
    // back.
    const QemuNbdProgram found = qemu_nbd_;
    const struct {
        const char* name;
        QemuNbdProgram qemu_nbd;
        const char* library;
        const char* says;
    } cases[] = {
        {"no qemu-nbd",
         {std::nullopt, "there is no qemu-nbd on PATH", std::nullopt},
         nullptr,
         "apt install qemu-utils"},
        {"no libnbd", found, "libnbd-missing.so.0", "apt install libnbd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qemu_nbd_ = c.qemu_nbd;
        // Lives for one pass of the loop, so the missing library's name does not carry over. It
        // stays empty when the case changes only the program.
        std::optional<disk_image::internal::ScopedNbdLibraryName> library;
        if (c.library != nullptr) {
            library.emplace(c.library);
        }
        try {
            Open(ImageAccess::kReadWrite);
            ADD_FAILURE() << "opened";
        } catch (const ImageError& e) {
            const std::string what = e.what();
            // Both causes must look the same to a caller: the same reason, and a message on one
            // line that names the package and the conversion that does without it.
            EXPECT_EQ(e.reason(), Reason::kUnsupportedFormat) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            EXPECT_NE(what.find("qemu-img convert -f qcow2 -O raw"), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
    EXPECT_TRUE(Slurp(image_) == before);
}

TEST_F(NbdDeviceTest, AnyHelperItIsToldOfServes) {
    Make("qcow2");
    // The link leads to the real program under another name, so the helper is found by the path
    // given and not by what it is called.
    fs::create_symlink(*qemu_nbd_.path, dir_ / "my-qemu-nbd");
    qemu_nbd_.path = dir_ / "my-qemu-nbd";
    // This folder is never created, so a lookup through PATH finds nothing and only the path in
    // `qemu_nbd_` can work.
    const ScopedEnv path("PATH", (dir_ / "empty").string());
    EXPECT_EQ(Open(ImageAccess::kReadOnly)->size_bytes(), kDiskBytes);
}

TEST_F(NbdDeviceTest, HelperThatStopsAnsweringFailsInTimeAndStillGoes) {
    Make("qcow2");
    // Detects the format by hand because the test calls OpenNbdDevice itself, to pass a limit of
    // 300 ms that Open has no parameter for.
    auto image = disk_image::DetectImageFormat(
        *disk_image::OpenImageFile(image_, ImageAccess::kReadOnly), image_.string());
    auto device = disk_image::OpenNbdDevice(image_, image, ImageAccess::kReadWrite, qemu_nbd_,
                                            std::chrono::milliseconds(300));
    const std::vector<pid_t> helpers = QemuNbdServing(image_);
    ASSERT_EQ(helpers.size(), 1U);
    // A stopped process keeps its socket open, so the device gets neither an error nor an end of
    // file, only silence that the time limit must break.
    kill(helpers[0], SIGSTOP);
    std::string read(4096, '\0');
    const auto started = std::chrono::steady_clock::now();
    // The second try shows that a device that has timed out once fails again and does not hang.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            device->Read(0, Bytes(read));
            ADD_FAILURE() << "read from a stopped helper";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.reason(), Reason::kIo) << e.what();
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // A SIGTERM stays pending while a process is stopped, so closing needs more than a polite
    // request to get rid of this helper.
    device.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(QemuNbdServing(image_).empty());
    // Signal 0 sends nothing and only asks whether the process exists. A zombie still counts as
    // existing, so this also shows that the helper was reaped.
    EXPECT_NE(kill(helpers[0], 0), 0);
}

TEST_F(NbdDeviceTest, HelperThatDiesFailsTheNextExchange) {
    Make("qcow2");
    const auto device = Open(ImageAccess::kReadOnly);
    const std::vector<pid_t> helpers = QemuNbdServing(image_);
    ASSERT_EQ(helpers.size(), 1U);
    kill(helpers[0], SIGKILL);
    std::string read(4096, '\0');
    // Unlike a stopped helper, a dead one has its end of the connection closed by the kernel, and
    // the error must come out as an ImageError.
    EXPECT_THROW(device->Read(0, Bytes(read)), ImageError);
}

TEST_F(NbdDeviceTest, LeavesNoSocketFolderAndRemovesAbandonedOnes) {
    Make("qcow2");
    // A folder a killed process left, and one of a process still there.
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    // Once reaped, the child's number belongs to no process, which makes the folder named after it
    // an abandoned one.
    waitpid(gone, nullptr, 0);
    const fs::path abandoned = runtime_ / ("tessary-nbd." + std::to_string(gone) + ".abcdef");
    // Process 1 is there as long as the system runs, so a folder with its number must be left
    // alone.
    const fs::path living = runtime_ / "tessary-nbd.1.abcdef";
    for (const fs::path& folder : {abandoned, living}) {
        fs::create_directory(folder);
        WriteFile(folder / "socket", "");
    }
    {
        const auto device = Open(ImageAccess::kReadOnly);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(runtime_.path())) {
            left.push_back(entry.path().filename());
        }
        // Listed while the device is open: the abandoned folder is gone, the living one stays, and
        // the device's own is already removed although its helper is still serving.
        EXPECT_EQ(left, std::vector<std::string>{living.filename()});
        EXPECT_EQ(QemuNbdServing(image_).size(), 1U);
    }
    EXPECT_TRUE(QemuNbdServing(image_).empty());
}

TEST_F(NbdDeviceTest, ImageNamesQemuWouldReadAsOptionsAreServedAsNamed) {
    // Commas separate the parts of a QEMU option string, so an unescaped name would yield
    // "driver=raw". Served as raw, the file would give the container's own bytes, and the
    // comparison below would fail.
    image_ = dir_ / "-o,driver=raw,win95.qcow2";
    Make("qcow2");
    const auto device = Open(ImageAccess::kReadWrite);
    std::string read(512, '\0');
    device->Read(512, Bytes(read));
    EXPECT_TRUE(read == disk_.substr(512, 512));
}

// A kill -9 of the program at any moment: its helper goes too, taking its
// locks, and the image stays consistent.
TEST_F(NbdDeviceTest, KilledProgramLeavesNoHelperNoLockNoFolder) {
    Make("qcow2");
    // The delays put the kill at different points of the write loop. The image is not made anew,
    // so each round also opens what the last kill left.
    for (const int delay_ms : {0, 30, 80, 200}) {
        SCOPED_TRACE(delay_ms);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t program = fork();
        if (program == 0) {
            // Nothing may escape the child, or it would go on running the tests as a second copy
            // of the program.
            try {
                const auto device = Open(ImageAccess::kReadWrite);
                const char one = 1;
                static_cast<void>(write(ready[1], &one, 1));
                // Goes round the disk in steps of 1 MiB: after 7 MiB the sum is 8 MiB, which wraps
                // to 0.
                for (std::uint64_t offset = 0;; offset = (offset + (1 << 20)) % kDiskBytes) {
                    device->Write(offset,
                                  Bytes(Noise(1 << 20, static_cast<std::uint32_t>(offset))));
                    device->Flush();
                }
            } catch (...) {
            }
            _exit(1);
        }
        // With the parent's copy of the writing end closed, the read below returns 0 if the child
        // dies before it is ready, where it would otherwise block.
        close(ready[1]);
        char one = 0;
        EXPECT_EQ(read(ready[0], &one, 1), 1);
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        // SIGKILL cannot be caught, so no destructor in the program runs and the helper has to
        // notice by itself.
        kill(program, SIGKILL);
        waitpid(program, nullptr, 0);
        EXPECT_TRUE(
            WaitFor([&] { return QemuNbdServing(image_).empty() && LocksOn(image_).empty(); },
                    std::chrono::seconds(5)));
        EXPECT_TRUE(fs::is_empty(runtime_.path()));
        // Only the container's consistency is checked, not its contents, since the kill may fall
        // in the middle of a write.
        EXPECT_EQ(QemuImgCheckFindings(image_), "");
    }
}

// qemu-nbd loses a SIGTERM that comes while it starts, and then waits for
// ever for a client. A helper that does the same, killed with the program
// at that moment, must still go.
TEST_F(NbdDeviceTest, HelperThatMissesTheDeathSignalWhileStartingStillGoes) {
    Make("qcow2");
    const fs::path pid_file = dir_ / "helper.pid";
    const fs::path helper = dir_ / "slow-qemu-nbd";
    // The pid goes to a temporary name first and is moved, so the file is complete as soon as it
    // appears, and by then TERM is already ignored. exec keeps the process number, so it stays
    // right when the shell turns into sleep.
    WriteFile(helper, "#!/bin/sh\ntrap '' TERM\necho $$ >" + Quote(pid_file) + ".new\nmv " +
                          Quote(pid_file) + ".new " + Quote(pid_file) +
                          "\nsleep 1\ntrap - TERM\nexec sleep 600\n");
    fs::permissions(helper, fs::perms::owner_all);
    qemu_nbd_.path = helper;
    const pid_t program = fork();
    if (program == 0) {
        try {
            Open(ImageAccess::kReadOnly);
        } catch (...) {
        }
        _exit(1);
    }
    ASSERT_TRUE(WaitFor([&] { return fs::exists(pid_file); }));
    const pid_t started = std::stoi(Slurp(pid_file));
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    // Gone, or a zombie waiting for whoever reaps the orphans.
    const auto gone = [&] {
        // The orphan is no child of this process, so waitpid cannot be used. The first three
        // fields of stat are the pid, the name in brackets and the state; neither name the helper
        // goes by has a space that would shift them.
        std::ifstream stat("/proc/" + std::to_string(started) + "/stat");
        std::string pid_field, name, state;
        return !(stat >> pid_field >> name >> state) || state == "Z";
    };
    // The wait of 10 seconds is far shorter than the helper's sleep of 600, so a helper that
    // merely runs out does not pass.
    EXPECT_TRUE(WaitFor(gone));
    kill(started, SIGKILL);
}

}  // namespace
