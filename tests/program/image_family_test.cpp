// SPDX-License-Identifier: GPL-3.0-or-later
// The built program against disk images that are families of files: hostile
// names inside an image (extents and backing files that lead elsewhere),
// an extent another program holds, and a base image that snapshots and
// overlays are written over. Each is refused by --check and by a run, in
// bounded time, with a line that names the file; every file outside the
// image stays as it was, and no helper process stays behind.
//
// A refused image brings the error box, which waits for a click: each run
// is given a command after `--`, which starts once the picture step is
// over, and the run is ended with SIGTERM then.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fat_images.h"
#include "program_runner.h"
#include "temp_dir.h"
#include "tune_fixtures.h"

namespace {

namespace fs = std::filesystem;
using test_support::MustRun;
using test_support::ProgramRun;
using test_support::ProgramStart;
using test_support::Quote;
using test_support::Slurp;
using test_support::TempDir;
using test_support::WriteFile;

// Builds small FAT disks with qemu-img, bends their headers, names or neighbours, and starts the
// built program on them. The larger tests are tables of cases whose lambdas make the files in an
// emptied folder and return paths and the text the refusal must hold. The loops pass these to
// ExpectRefused, which reads the files, does a check and then a run, compares the files again and
// waits for helpers to go. The fixture gives each test its own temporary folder, and environment_
// lets a test change the variables the program gets.
const std::string kOldLogo(1000, 'o');
const std::string kPicture(2000, 'p');
// 16 MiB in sectors of 512 bytes, 32768. It must agree with the 16M in MakeRawDisk, because the
// extent lines are spelled with it.
constexpr std::uint64_t kDiskSectors = 16 * 2048;

// A FAT16 disk of 16 MiB with one picture a run copies over LOGO.SYS.
void MakeRawDisk(const fs::path& image) {
    // truncate makes a file of zeros, which mkfs.fat then formats as a whole, without a partition
    // table.
    MustRun("truncate -s 16M " + Quote(image) + " && mkfs.fat -F 16 " + Quote(image));
    // Both folders must exist before put copies files into them.
    test_support::Mmd(image, 0, "::WINDOWS");
    test_support::Mmd(image, 0, "::TESSARY");
    // mcopy takes a host file, so the bytes go through a temporary one. It is removed again so
    // that it does not stay beside the image.
    const auto put = [&](const std::string& bytes, const std::string& dos_path) {
        const fs::path file = image.parent_path() / "put.tmp";
        WriteFile(file, bytes);
        test_support::Mcopy(image, 0, file, dos_path);
        fs::remove(file);
    };
    put("[Tessary]\r\nMainPath=C:\\TESSARY\r\n", "::WINDOWS/WIN.INI");
    put("[General]\r\nNumPics=1\r\nNumSeconds=1\r\n", "::TESSARY/TESSARY.INI");
    put(kPicture, "::TESSARY/SUNSET.BMP");
    put(kOldLogo, "::LOGO.SYS");
}

// The FAT disk converted by qemu-img into `format` at `image`.
void MakeImage(const fs::path& image, const std::string& format, const std::string& options = "") {
    // Lets callers name a folder that does not exist yet.
    fs::create_directories(image.parent_path());
    const fs::path raw = image.parent_path() / "source.raw";
    MakeRawDisk(raw);
    // options goes into the command unquoted, so it can hold several words, such as "-o
    // subformat=monolithicFlat".
    MustRun("qemu-img convert -f raw -O " + format + " " + options + " " + Quote(raw) + " " +
            Quote(image));
    // Leaves the folder with just what qemu-img wrote; a stray disk would be one more neighbour of
    // the image.
    fs::remove(raw);
}

// Changes the first match only. A missing match throws, so a case cannot go on with an unchanged
// descriptor and test something else than its name says.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) {
        throw std::runtime_error("not found: " + from);
    }
    return text.replace(at, from.size(), to);
}

// Processes whose command line names something in `folder`: the helpers a
// run started on its images.
std::vector<std::string> HelpersIn(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        // Entries of /proc made of digits alone are processes; the test's own process is left out.
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(getpid())) {
            continue;
        }
        // The arguments in cmdline are separated by NULs, which this way of reading keeps. A
        // process that ended in the meantime gives an empty line, which matches nothing.
        std::ifstream file(entry.path() / "cmdline");
        const std::string line((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        if (line.find(folder.string()) != std::string::npos) {
            // Up to the first NUL stands the program's name, so an entry reads like "1234:
            // qemu-nbd".
            found.push_back(pid + ": " + line.substr(0, line.find('\0')));
        }
    }
    return found;
}

// What is left after a while for them to go: a helper is gone within the
// few seconds of its end watch.
std::vector<std::string> HelpersLeftIn(const fs::path& folder) {
    // 100 rounds of 100 ms, about 10 seconds at most; it returns as soon as no helper is found.
    for (int i = 0; i < 100; ++i) {
        if (HelpersIn(folder).empty()) {
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last look, so that a failure can list what is still there.
    return HelpersIn(folder);
}

class ImageFamilyTest : public ::testing::Test {
protected:
    ProgramStart StartOn(const fs::path& image, std::vector<std::string> arguments) const {
        ProgramStart start;
        start.arguments = std::move(arguments);
        start.working_dir = dir_.path();
        start.environment = {{"TESSARY_DRIVE_C", image.string()},
                             {"TESSARY_START_IN", "C:\\TESSARY"},
                             {"QT_QPA_PLATFORM", "offscreen"},
                             {"TESSARY_SOUNDFONT", test_support::kTestSoundFont},
                             {"TESSARY_AUDIO_DRIVER", "file"},
                             {"TESSARY_AUDIO_FILE", (dir_ / "out.wav").string()}};
        // A hang thus shows up as timed_out, which ExpectRefused asserts on, instead of blocking
        // the test.
        start.time_limit = std::chrono::seconds(40);
        // Comes after the defaults so that a test's own values win.
        for (const auto& [name, value] : environment_) {
            start.environment[name] = value;
        }
        return start;
    }

    ProgramRun Check(const fs::path& image) const {
        return test_support::RunProgramProcess(TESSARY_PROGRAM, StartOn(image, {"--check"}));
    }

    // A run, ended once its picture step is over.
    ProgramRun Run(const fs::path& image) const {
        // The command after `--` creates this file, and its existence is the signal to end the
        // run.
        const fs::path over = dir_ / "picture-step-over";
        // A marker left by an earlier run in the same folder would end this one before its picture
        // step.
        fs::remove(over);
        ProgramStart start = StartOn(image, {"--", "/bin/sh", "-c", "touch " + Quote(over)});
        start.terminate_when = [over] { return fs::exists(over); };
        return test_support::RunProgramProcess(TESSARY_PROGRAM, start);
    }

    // Checks, then runs, on `image`: both refuse it with a line holding
    // `says`, within their time limit; `kept` (every file the case put
    // outside the image, and the image) stays as it was, and no helper is
    // left.
    void ExpectRefused(const fs::path& image, const std::string& says,
                       const std::vector<fs::path>& kept) {
        // The contents are read before the first start, so a change made by either the check or
        // the run is found.
        std::map<fs::path, std::string> before;
        for (const fs::path& file : kept) {
            before[file] = Slurp(file);
        }
        const ProgramRun check = Check(image);
        // ASSERT leaves just this helper, not the test that called it, so a table goes on with its
        // next case.
        ASSERT_FALSE(check.timed_out) << check.out << check.err;
        // A check reports the refusal by exit code 1. The run's exit code is not looked at, since
        // the run is ended by a signal.
        EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
        EXPECT_NE(check.out.find("verdict: a run does not change the boot picture"),
                  std::string::npos)
            << check.out;
        EXPECT_NE(check.err.find(says), std::string::npos) << check.err;
        const ProgramRun run = Run(image);
        ASSERT_FALSE(run.timed_out) << run.err;
        EXPECT_NE(run.err.find("tessary: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
        for (const fs::path& file : kept) {
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both disk images on a
            // mismatch.
            EXPECT_TRUE(Slurp(file) == before[file]) << file << " changed";
        }
        // Compared with an empty list so that a failure prints the helpers left. Helpers are found
        // by the temporary folder's path in their command line.
        EXPECT_EQ(HelpersLeftIn(dir_.path()), std::vector<std::string>{});
    }

    TempDir dir_;
    std::map<std::string, std::optional<std::string>> environment_;
};

// A monolithicFlat VMDK in `folder`, its descriptor's text and its extent's
// path.
struct FlatVmdk {
    fs::path descriptor;
    fs::path extent;
    std::string text;
};

// This subformat makes two files: a short text descriptor and the raw sectors in an extent beside
// it. The text is read back so that cases can rewrite it.
FlatVmdk MakeFlatVmdk(const fs::path& folder) {
    FlatVmdk vmdk{folder / "win95.vmdk", folder / "win95-flat.vmdk", {}};
    // qemu-img derives the extent's name from the descriptor's: win95.vmdk gets win95-flat.vmdk.
    // The extent path above and kExtentLine both rely on that.
    MakeImage(vmdk.descriptor, "vmdk", "-o subformat=monolithicFlat");
    vmdk.text = Slurp(vmdk.descriptor);
    return vmdk;
}

// Gives RW 32768 FLAT "win95-flat.vmdk" 0: access, sectors, type, file and offset. It must match
// qemu-img's own line to the letter, or Replace throws.
const std::string kExtentLine =
    "RW " + std::to_string(kDiskSectors) + " FLAT \"win95-flat.vmdk\" 0";

// Holds a function instead of finished files, so that a case's files are made when its turn comes,
// after the folder was emptied.
struct HostileCase {
    std::string name;
    // Makes the image in the folder given; returns the image, the files
    // outside it that must stay as they were, and what the refusal names.
    std::function<std::tuple<fs::path, std::vector<fs::path>, std::string>(const fs::path&)> make;
};

// The descriptor's extent line spelled as `line`, its extent moved out of
// the image's folder; QEMU would open it read-write.
HostileCase ExtentOutside(const std::string& name,
                          std::function<std::string(const fs::path& outside)> line) {
    // line is captured by copy, because the returned function is called long after this parameter
    // is gone.
    return {name, [line](const fs::path& folder) {
                // The image lies in vm/ and the extent moves to its sibling elsewhere/, so
                // ../elsewhere/disk.raw is a correct relative name for it.
                const FlatVmdk vmdk = MakeFlatVmdk(folder / "vm");
                const fs::path outside = folder / "elsewhere" / "disk.raw";
                fs::create_directories(outside.parent_path());
                // The moved extent is still a whole, valid disk. Following the name would work, so
                // a refusal cannot be put down to a missing or damaged file.
                fs::rename(vmdk.extent, outside);
                WriteFile(vmdk.descriptor, Replace(vmdk.text, kExtentLine, line(outside)));
                return std::make_tuple(vmdk.descriptor, std::vector<fs::path>{outside},
                                       std::string("win95.vmdk"));
            }};
}

// A qcow2 image whose backing file name is `backing`, written by qemu-img
// without looking at it.
fs::path QcowOver(const fs::path& folder, const std::string& backing,
                  const std::string& backing_format = "raw") {
    const fs::path image = folder / "win95.qcow2";
    MakeImage(image, "qcow2");
    // With -u only the name and format in the header are rewritten and the backing file is not
    // opened, so a name that leads nowhere can be stored. Quote keeps the shell away from the
    // quotation marks and braces of a json: name.
    MustRun("qemu-img rebase -u -f qcow2 -F " + backing_format + " -b " + Quote(backing) + " " +
            Quote(image));
    return image;
}

// A socket on 127.0.0.1 that takes connections and never says a word, as an
// NBD server that hangs; its address.
class SilentServer {
public:
    // SOCK_CLOEXEC keeps the programs the test starts from inheriting the listening socket.
    SilentServer() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The zeroed port asks the kernel for a free one, which getsockname reports afterwards.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // No accept is needed: once the socket listens, the kernel completes connections by
        // itself, and a client then waits for a greeting that does not come.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no socket for the silent server");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { close(fd_); }
    // A copy would close the same descriptor a second time.
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

TEST_F(ImageFamilyTest, HostileNamesInsideAnImageAreRefusedAndLeadNowhere) {
    // Declared before the cases, whose lambdas hold references to it, so that it listens until the
    // last case is done.
    const SilentServer server;
    const std::string sectors = std::to_string(kDiskSectors);
    const std::vector<HostileCase> cases = {
        ExtentOutside("an extent named by its absolute path",
                      [&](const fs::path& outside) {
                          return "RW " + sectors + " FLAT \"" + outside.string() + "\" 0";
                      }),
        ExtentOutside(
            "an extent named through ../",
            [&](const fs::path&) { return "RW " + sectors + " FLAT \"../elsewhere/disk.raw\" 0"; }),
        {"an extent that is a symbolic link",
         [](const fs::path& folder) {
             const FlatVmdk vmdk = MakeFlatVmdk(folder / "vm");
             const fs::path outside = folder / "elsewhere" / "disk.raw";
             fs::create_directories(outside.parent_path());
             fs::rename(vmdk.extent, outside);
             // The descriptor is left as it was: its name stays within the image's folder, and the
             // link alone leads out of it.
             fs::create_symlink(outside, vmdk.extent);
             return std::make_tuple(vmdk.descriptor, std::vector<fs::path>{outside},
                                    std::string("is a symbolic link"));
         }},
        ExtentOutside("an extent line with a + sign",
                      [&](const fs::path& outside) {
                          // C's number conversions accept a leading plus, while a pattern of plain
                          // digits does not, so two readers can disagree on whether this is an
                          // extent line.
                          return "RW +" + sectors + " FLAT \"" + outside.string() + "\" 0";
                      }),
        ExtentOutside("a vertical tab before RW",
                      [&](const fs::path& outside) {
                          // A vertical tab is white space to C's isspace, but the line no longer
                          // begins with RW for a reader that compares its first characters.
                          return "\vRW " + sectors + " FLAT \"" + outside.string() + "\" 0";
                      }),
        ExtentOutside("a 19-digit sector count",
                      [&](const fs::path& outside) {
                          // Pads with zeros to 19 digits: 14 zeros and 32768. The value is
                          // unchanged, only its length is unusual.
                          return "RW " + std::string(19 - sectors.size(), '0') + sectors +
                                 " FLAT \"" + outside.string() + "\" 0";
                      }),
        {"a sparse header of no capacity whose embedded descriptor names the extents",
         [&](const fs::path& folder) {
             const fs::path image = folder / "vm" / "win95.vmdk";
             fs::create_directories(image.parent_path());
             // This subformat keeps its descriptor inside the image, behind a binary header, so
             // both have to be changed in place.
             MakeImage(image, "vmdk", "-o subformat=monolithicSparse");
             const fs::path outside = folder / "elsewhere" / "disk.raw";
             fs::create_directories(outside.parent_path());
             MakeRawDisk(outside);
             const std::string header = Slurp(image).substr(0, 512);
             // The header's numbers are little-endian, so the eight bytes are taken from the last
             // to the first.
             const auto le64 = [&](std::size_t at) {
                 std::uint64_t value = 0;
                 for (int i = 7; i >= 0; --i) {
                     value = value << 8 | static_cast<unsigned char>(header[at + i]);
                 }
                 return value;
             };
             // The fields at 28 and 36 give the embedded descriptor's place and size in sectors,
             // hence the factor 512.
             const std::uint64_t descriptor_at = le64(28) * 512;
             const std::uint64_t descriptor_bytes = le64(36) * 512;
             std::string descriptor =
                 "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n"
                 "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n" +
                 ("RW " + sectors + " FLAT \"" + outside.string() + "\" 0\n");
             // Filled with NULs up to the reserved size, so that the patch covers the old
             // descriptor completely and no old line survives behind the new text.
             descriptor.resize(descriptor_bytes, '\0');
             // The eight bytes at 12 are the header's capacity.
             test_support::Patch(image, 12, std::string(8, '\0'));
             test_support::Patch(image, descriptor_at, descriptor);
             return std::make_tuple(image, std::vector<fs::path>{outside},
                                    std::string("win95.vmdk"));
         }},
        {"a qcow2 whose backing file is itself",
         [](const fs::path& folder) {
             // The stored name is relative to the image's own folder, so it leads straight back to
             // this file.
             const fs::path image = QcowOver(folder, "win95.qcow2", "qcow2");
             return std::make_tuple(image, std::vector<fs::path>{image}, std::string("a loop"));
         }},
        // Tessary's reader keeps the NULs the stored length holds, QEMU's
        // stops at the first: the two readings differ, whatever either
        // would then follow.
        {"a qcow2 whose backing file name QEMU reads otherwise",
         [](const fs::path& folder) {
             const fs::path base = folder / "base.raw";
             MakeRawDisk(base);
             const fs::path image = QcowOver(folder, "base.raw");
             const std::string length = Slurp(image).substr(16, 4);
             // The four bytes at 16 hold the name's length, big-endian, so the last one is the low
             // byte. "base.raw" has 8 characters, and the stored length becomes 12.
             test_support::Patch(image, 16, length.substr(0, 3) + static_cast<char>(length[3] + 4));
             return std::make_tuple(image, std::vector<fs::path>{image, base},
                                    std::string("QEMU reads the backing file \"base.raw\""));
         }},
        {"a qcow2 whose backing file is json:",
         [](const fs::path& folder) {
             const fs::path outside = folder / "elsewhere.raw";
             MakeRawDisk(outside);
             // The JSON names a real, readable disk, so the refusal has to come from the form of
             // the name.
             const fs::path image = QcowOver(
                 folder, "json:{\"driver\":\"raw\",\"file\":{\"driver\":\"file\",\"filename\":\"" +
                             outside.string() + "\"}}");
             return std::make_tuple(image, std::vector<fs::path>{image, outside},
                                    std::string("json:"));
         }},
        {"a qcow2 whose backing file is nbd:// to a server that never answers",
         [&](const fs::path& folder) {
             // The port is known only at run time. A program that followed the name would connect
             // and then wait, which the time limits would show.
             const fs::path image =
                 QcowOver(folder, "nbd://127.0.0.1:" + std::to_string(server.port()) + "/disk");
             return std::make_tuple(image, std::vector<fs::path>{image},
                                    std::string("nbd://127.0.0.1"));
         }},
        {"a qcow2 whose backing file is /dev/zero",
         [](const fs::path& folder) {
             // The device is not among the kept files: reading it for the comparison would never
             // end.
             const fs::path image = QcowOver(folder, "/dev/zero");
             return std::make_tuple(image, std::vector<fs::path>{image}, std::string("/dev/zero"));
         }},
        {"a chain 65 images deep",
         [](const fs::path& folder) {
             fs::path layer = folder / "layer0.qcow2";
             // Layer 0 is the one full image. The loop puts 64 overlays on it, for 65 images in
             // the chain.
             MakeImage(layer, "qcow2");
             const fs::path base = layer;
             std::string commands = "set -e";
             for (int depth = 1; depth < 65; ++depth) {
                 const fs::path next = folder / ("layer" + std::to_string(depth) + ".qcow2");
                 // With -u the backing file is not opened, so the size cannot be taken from it and
                 // 16M must be given.
                 commands += "; qemu-img create -q -f qcow2 -u -F qcow2 -b " +
                             Quote(layer.filename()) + " " + Quote(next) + " 16M";
                 layer = next;
             }
             // The overlays are made in one shell, and set -e stops it at the first that fails.
             // The layers name each other by bare file name.
             MustRun("cd " + Quote(folder) + " && " + commands);
             return std::make_tuple(layer, std::vector<fs::path>{layer, base},
                                    std::string("a chain of more than 64 images"));
         }},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / "case";
        // Cases share one path, so files of the case before must go: they would lie beside the new
        // image.
        fs::remove_all(folder);
        fs::create_directories(folder);
        const auto [image, kept, says] = c.make(folder);
        std::vector<fs::path> all = kept;
        // The image may be in the list already. ExpectRefused keys its copies by path, so a second
        // entry just repeats a comparison.
        all.push_back(image);
        ExpectRefused(image, says, all);
    }
}

// QEMU's reading is asked of a qemu-img that never answers: the image is
// refused once the wait is over, and that qemu-img is gone.
TEST_F(ImageFamilyTest, AQemuImgThatNeverReportsIsGivenUp) {
    const fs::path image = dir_ / "vm" / "win95.qcow2";
    // Made by the real qemu-img, as the endless one below is reached through the program's
    // environment and not through the test's.
    MakeImage(image, "qcow2");
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    // tr drops the newline that the shell command prints, which would otherwise become part of the
    // link's target.
    fs::create_symlink(MustRun("command -v qemu-nbd | tr -d '\\n'"), bin / "qemu-nbd");
    // The script lies beside the link to the real qemu-nbd, so the folder named through
    // TESSARY_QEMU_NBD offers a working qemu-nbd and a qemu-img that loops without output.
    WriteFile(bin / "qemu-img", "#!/bin/sh\nwhile :; do sleep 1; done\n");
    // The script was written as a plain file and needs the execute permission to be started.
    fs::permissions(bin / "qemu-img", fs::perms::owner_all);
    environment_["TESSARY_QEMU_NBD"] = (bin / "qemu-nbd").string();
    ExpectRefused(image, "qemu-img did not report what the image names within 5 s", {image});
}

// Holds `file` open for reading in a process of its own, as an emulator
// that locks nothing holds its disk.
class HeldOpen {
public:
    // After the fork both processes go through this body; the child sees pid_ as 0 and leaves by
    // execl or _exit.
    explicit HeldOpen(const fs::path& file) : pid_(fork()) {
        if (pid_ == 0) {
            // The path is passed as $0, so it needs no quoting. The second exec turns the shell
            // into sleep under the same process number with descriptor 3 still open, so pid()
            // names the holder. Its command line no longer shows the path, so HelpersIn does not
            // take it for a helper.
            execl("/bin/sh", "sh", "-c", "exec 3<\"$0\"; exec sleep 600", file.c_str(), nullptr);
            // If execl fails, the child must not return into the test program and run the tests a
            // second time.
            _exit(127);
        }
        // Until the shell has opened it.
        for (int i = 0; i < 200 && !Holds(file); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~HeldOpen() {
        kill(pid_, SIGKILL);
        // Reaps the child, so no zombie is left in /proc.
        waitpid(pid_, nullptr, 0);
    }
    // A copy's destructor would kill and reap the same process number again.
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    pid_t pid() const { return pid_; }

private:
    bool Holds(const fs::path& file) const {
        std::error_code error;
        for (const auto& fd :
             fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
            // The entries in fd are links to open files; equivalent follows them and compares the
            // files themselves, not their names. With an error code, a descriptor that closes
            // meanwhile counts as no match instead of throwing.
            if (fs::equivalent(fd.path(), file, error)) {
                return true;
            }
        }
        return false;
    }
    pid_t pid_;
};

TEST_F(ImageFamilyTest, AnExtentHeldByAnotherProgramHoldsTheImage) {
    const FlatVmdk vmdk = MakeFlatVmdk(dir_ / "vm");
    // Lives to the end of the test, so the extent is held during both the check and the run.
    const HeldOpen holder(vmdk.extent);
    ExpectRefused(vmdk.descriptor,
                  "(its extent win95-flat.vmdk) is open in process " + std::to_string(holder.pid()),
                  {vmdk.extent});
}

// The loop makes the base first, in base_format, and hands it to make_child, so a child can copy
// identifiers out of the real base.
struct ChildCase {
    std::string name;
    std::string base_format;
    // Makes a child of `base`; returns it and what the refusal says of it.
    std::function<std::pair<fs::path, std::string>(const fs::path& base)> make_child;
};

TEST_F(ImageFamilyTest, ABaseThatSnapshotsOrOverlaysAreWrittenOverIsRefused) {
    const std::vector<ChildCase> cases = {
        {"a VMware snapshot's delta beside it", "vmdk",
         [](const fs::path& base) {
             const fs::path delta = base.parent_path() / "win95-000001.vmdk";
             // The parent is given by its bare file name, which is read relative to the child's
             // folder.
             MustRun("qemu-img create -q -f vmdk -F vmdk -b " + Quote(base.filename()) + " " +
                     Quote(delta));
             return std::make_pair(delta, std::string("parentFileNameHint"));
         }},
        {"a VirtualBox differencing disk in Snapshots/", "vdi",
         [](const fs::path& base) {
             const fs::path child =
                 base.parent_path() / "Snapshots" / "{6a0d5d38-5b7c-4c1e-9b0a-2a4f1b1d9e11}.vdi";
             fs::create_directories(child.parent_path());
             // Created as an ordinary disk; the patch makes it a child. The 16 bytes at 0x188 are
             // the base's own UUID, and those at 0x1A8 are the child's link to its parent.
             MustRun("qemu-img create -q -f vdi " + Quote(child) + " 16M");
             // VirtualBox links a child by its parent's UUID.
             test_support::Patch(child, 0x1A8, Slurp(base).substr(0x188, 16));
             return std::make_pair(child, std::string("parent UUID"));
         }},
        {"a VirtualBox machine whose media tree lists a disk under it", "vdi",
         [](const fs::path& base) {
             // The child itself may lie anywhere: the machine file says.
             const fs::path child = base.parent_path().parent_path() / "elsewhere" / "child.vdi";
             // Nesting one HardDisk element in another is what makes the second disk a child of
             // win95.vdi. No file is created at the child's path, so the refusal must come from
             // this text alone.
             WriteFile(base.parent_path() / "Win95.vbox",
                       "<?xml version=\"1.0\"?>\n<VirtualBox version=\"1.16-linux\">\n"
                       "  <Machine name=\"Win95\" snapshotFolder=\"Snapshots\">\n"
                       "    <MediaRegistry>\n      <HardDisks>\n"
                       "        <HardDisk uuid=\"{1}\" location=\"win95.vdi\" format=\"VDI\">\n"
                       "          <HardDisk uuid=\"{2}\" location=\"" +
                           child.string() +
                           "\" format=\"VDI\"/>\n"
                           "        </HardDisk>\n      </HardDisks>\n    </MediaRegistry>\n"
                           "  </Machine>\n</VirtualBox>\n");
             return std::make_pair(child, std::string("media tree"));
         }},
        {"a differencing VHD beside it", "vpc",
         [](const fs::path& base) {
             // qemu-img makes no differencing VHD: a dynamic one is made
             // one, linked by its parent's unique id as Virtual PC links it.
             const fs::path child = base.parent_path() / "child.vhd";
             MustRun("qemu-img create -q -f vpc " + Quote(child) + " 16M");
             // A dynamic VHD begins with a copy of its 512-byte footer, so the fields can be read
             // from the front of the file.
             const std::string head = Slurp(child).substr(0, 512);
             std::uint64_t header = 0;
             for (int i = 0; i < 8; ++i) {
                 // VHD numbers are big-endian. The eight bytes at 16 give the place of the dynamic
                 // disk header.
                 header = header << 8 | static_cast<unsigned char>(head[16 + i]);
             }
             // The disk type at 60 becomes 4, which is differencing.
             test_support::Patch(child, 60, std::string("\0\0\0\x04", 4));
             // The parent's unique id belongs at 40 in the dynamic header; the base keeps its own
             // at 68 in its footer.
             test_support::Patch(child, header + 40, Slurp(base).substr(68, 16));
             return std::make_pair(child, std::string("a differencing VHD"));
         }},
        {"a differencing VHDX beside it", "vhdx",
         [](const fs::path& base) {
             // qemu-img makes no differencing VHDX: a plain one is given a
             // parent locator, as Hyper-V writes it.
             const fs::path child = base.parent_path() / "checkpoint.avhdx";
             MustRun("qemu-img create -q -f vhdx " + Quote(child) + " 16M");
             // Read once, before the patches, so the numbers taken from it describe the file as
             // qemu-img made it.
             const std::string bytes = Slurp(child);
             // Writes the count lowest bytes of value, lowest first: le(32, 4) gives 20 00 00 00.
             const auto le = [](std::uint64_t value, int count) {
                 std::string out;
                 for (int i = 0; i < count; ++i) {
                     out += static_cast<char>(value >> (8 * i));
                 }
                 return out;
             };
             const auto number = [&](std::size_t at, int count) {
                 std::uint64_t value = 0;
                 for (int i = count - 1; i >= 0; --i) {
                     value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
                 }
                 return value;
             };
             const auto utf16 = [](const std::string& text) {
                 std::string out;
                 for (const char c : text) {
                     // A NUL behind each character makes UTF-16 little-endian, which is right for
                     // ASCII text only.
                     out += std::string{c, '\0'};
                 }
                 return out;
             };
             const std::string metadata_guid(
                 "\x06\xA2\x7C\x8B\x90\x47\x9A\x4B\xB8\xFE\x57\x5F"
                 "\x05\x0F\x88\x6E",
                 16);
             const std::string locator_guid(
                 "\x2D\x5F\xD3\xA8\x0B\xB3\x4D\x45\xAB\xF7\xD3\xD8"
                 "\x48\x34\xAB\x0C",
                 16);
             // The first region table of a VHDX lies at 192 KiB. Its entry count is at 8, and
             // entries of 32 bytes start at 16.
             const std::size_t table = 192 * 1024;
             std::uint64_t metadata = 0;
             for (std::size_t i = 0; i < number(table + 8, 4); ++i) {
                 if (bytes.compare(table + 16 + 32 * i, 16, metadata_guid) == 0) {
                     // The region's place follows the 16-byte GUID, so entry i has it at 16 + 32 *
                     // i + 16 from the table's start.
                     metadata = number(table + 32 + 32 * i, 8);
                 }
             }
             const std::uint64_t items = number(metadata + 10, 2);
             const std::string key = utf16("relative_path");
             const std::string value = utf16(".\\win95.vhdx");
             // The fixed part takes 20 bytes and the one key-value entry 12, so the key starts at
             // 32. It is 13 characters or 26 bytes long, which puts the value at 58.
             const std::string locator = std::string(16, '\x11') + le(0, 2) + le(1, 2) + le(32, 4) +
                                         le(32 + key.size(), 4) + le(key.size(), 2) +
                                         le(value.size(), 2) + key + value;
             const std::uint32_t locator_at = 128 * 1024;
             // The count must grow along with the new entry, or a reader would stop before it.
             // With 5 items it becomes 6, and the new entry goes to 32 + 32 * 5 = 192 in the
             // metadata table.
             test_support::Patch(child, metadata + 10, le(items + 1, 2));
             test_support::Patch(
                 child, metadata + 32 + 32 * items,
                 locator_guid + le(locator_at, 4) + le(locator.size(), 4) + le(6, 4) + le(0, 4));
             // The place stored in the entry counts from the start of the metadata region, so that
             // start is added here.
             test_support::Patch(child, metadata + locator_at, locator);
             return std::make_pair(child, std::string("parent locator"));
         }},
        {"a qcow2 overlay beside it", "qcow2",
         [](const fs::path& base) {
             const fs::path overlay = base.parent_path() / "overlay.qcow2";
             MustRun("qemu-img create -q -f qcow2 -F qcow2 -b " + Quote(base.filename()) + " " +
                     Quote(overlay));
             return std::make_pair(overlay, std::string("a qcow2 overlay"));
         }},
    };
    for (const ChildCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / "vm";
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The cases spell this name out themselves, as win95.vdi in the machine file and
        // win95.vhdx in the parent locator, so the stem and the extension must stay in step with
        // them.
        const fs::path base = folder / ("win95." + c.base_format);
        MakeImage(base, c.base_format);
        const auto [child, why] = c.make_child(base);
        std::vector<fs::path> kept = {base};
        // The machine file's child does not exist and could not be read for the comparison.
        if (fs::exists(child)) {
            kept.push_back(child);
        }
        // The bracket behind the path ties the match to the child's full name, followed by the
        // reason.
        ExpectRefused(base, child.string() + " (", kept);
        // ExpectRefused looks for one text, so another check is made to find the reason as well.
        EXPECT_NE(Check(base).err.find(why), std::string::npos);
    }
}

}  // namespace
