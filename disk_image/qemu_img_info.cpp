// SPDX-License-Identifier: GPL-3.0-or-later
// qemu-img info as a bounded child process, and its JSON report read back.
#include "disk_image/qemu_img_info.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "disk_image/file_descriptor.h"
#include "disk_image/file_device.h"
#include "disk_image/helper_limits.h"

// Asks qemu-img which other files an image layer names, and returns those names or throws.
// QemuReadsLayer builds the command line and hands it to RunBounded, which forks, has RunChild set
// up and exec the program, and gathers both output streams until one deadline. Only a child that
// was reaped in time and exited with 0 has its report parsed as JSON. Each failure on the way,
// from a child that never started to an extent without a file name, ends in Refuse, so a caller
// never gets a partial list.
extern char** environ;

namespace disk_image {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A report of one layer is a few hundred bytes; a VMDK of many extents a
// few hundred more each.
constexpr std::size_t kMaxReportBytes = 1 << 20;
constexpr std::size_t kMaxErrorBytes = 4096;

[[noreturn]] void Refuse(const fs::path& layer, const std::string& why) {
    throw ImageError(ImageError::Reason::kUnsupportedFormat,
                     layer.string() + ": " + why +
                         "; this program writes an image only when QEMU's reading of the files "
                         "it names is known to match its own");
}

// `status` is the raw value from waitpid and means something only when `finished` is true.
// `finished` stays false when the child could not be started or had to be killed, even if some
// text was collected.
struct Output {
    std::string report;
    std::string errors;
    int status = 0;
    bool finished = false;
};

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(pid_t parent, int out_fd, int err_fd, int null_fd,
                           const std::vector<char*>& argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If it died earlier,
    // getppid already differs from the pid taken before the fork, and the child leaves by itself.
    if (getppid() != parent) {
        _exit(127);
    }
    // The copies dup2 makes do not carry close-on-exec, so these three survive the exec while the
    // originals do not.
    if (dup2(null_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
        dup2(err_fd, STDERR_FILENO) < 0) {
        _exit(127);
    }
    close_range(3, ~0U, 0);
    struct sigaction default_action {};
    // Ignored signals and the blocked mask pass through exec, so without this qemu-img would
    // inherit whatever this program had set.
    default_action.sa_handler = SIG_DFL;
    for (const int signal_number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGXCPU}) {
        sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ApplyHelperLimits(kQemuImgLimits);
    execve(argv[0], argv.data(), environ);
    _exit(127);
}

// Runs `arguments` (the program first) and collects what it writes, for at
// most `wait`; a child still running then is killed (it only reads).
Output RunBounded(std::vector<std::string> arguments, std::chrono::milliseconds wait) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        return {};
    }
    UniqueFd out_read(out_pipe[0]);
    UniqueFd out_write(out_pipe[1]);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        return {};
    }
    UniqueFd err_read(err_pipe[0]);
    UniqueFd err_write(err_pipe[1]);
    UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) {
        return {};
    }
    std::vector<char*> argv;
    // The pointers lead into the strings of `arguments`, which must stay unchanged until the exec.
    // The vector is filled before the fork because allocating is not async-signal-safe.
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        RunChild(parent, out_write.get(), err_write.get(), null.get(), argv);
    }
    if (child < 0) {
        return {};
    }
    // While the parent held a write end, the pipes would never report their end and the loop below
    // would run until the deadline.
    out_write = UniqueFd();
    err_write = UniqueFd();
    Output output;
    const Clock::time_point deadline = Clock::now() + wait;
    bool out_open = true;
    bool err_open = true;
    while ((out_open || err_open) && Clock::now() < deadline) {
        // poll skips an entry with a negative descriptor and leaves its revents at 0, so a closed
        // stream is not read again.
        pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                         {err_open ? err_read.get() : -1, POLLIN, 0}};
        // Rounded up, so that a remainder under a millisecond waits 1 ms instead of spinning with
        // a timeout of 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count()))) < 0 &&
            errno != EINTR) {
            break;
        }
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            // End of file or a real error closes the stream. An interrupted read falls through
            // with -1, which is clamped to 0 below and appends nothing.
            if (got <= 0 && !(got < 0 && errno == EINTR)) {
                (i == 0 ? out_open : err_open) = false;
                continue;
            }
            std::string& text = i == 0 ? output.report : output.errors;
            const std::size_t limit = i == 0 ? kMaxReportBytes : kMaxErrorBytes;
            // Bytes past the limit are read but dropped, so the child does not block on a full
            // pipe. With 4000 bytes of errors held and 200 read, 96 are kept.
            text.append(buffer, std::min(static_cast<std::size_t>(std::max<ssize_t>(got, 0)),
                                         limit - std::min(limit, text.size())));
        }
    }
    int status = 0;
    pid_t reaped = 0;
    // waitpid comes before the clock in the condition, so a child that has already exited is
    // reaped even when the deadline has passed.
    while ((reaped = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        const timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
    if (reaped != child) {
        // The blocking wait after SIGKILL leaves no zombie behind.
        kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return output;
    }
    output.status = status;
    output.finished = true;
    return output;
}

// "qemu-img: Could not open\n" becomes "Could not open"; the prefix cut off is 10 characters long.
std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text.rfind("qemu-img: ", 0) == 0 ? text.substr(10) : text;
}

std::optional<std::string> StringField(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace

// A comma separates options in QEMU's syntax, and a doubled one stands for itself: "a,b.img"
// becomes "a,,b.img".
std::string QemuOptionValue(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        escaped += c;
        if (c == ',') {
            escaped += ',';
        }
    }
    return escaped;
}

QemuLayerNames QemuReadsLayer(const fs::path& qemu_img, const fs::path& layer, const char* driver,
                              std::chrono::milliseconds wait) {
    const Output output = RunBounded(
        {qemu_img.string(), "info", "--output=json", "--force-share", "--image-opts",
         std::string("driver=") + driver +
             ",file.driver=file,file.filename=" + QemuOptionValue(fs::absolute(layer).string())},
        wait);
    // Checked before the status, which is still 0 and would pass for success if the child never
    // finished.
    if (!output.finished) {
        Refuse(layer, "qemu-img did not report what the image names within " +
                          std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) +
                          " s");
    }
    if (!WIFEXITED(output.status) || WEXITSTATUS(output.status) != 0) {
        Refuse(layer, "QEMU cannot read it (qemu-img: " +
                          (output.errors.empty() ? std::string("no reason given")
                                                 : OneLine(output.errors)) +
                          ")");
    }
    QemuLayerNames names;
    // A report cut off at kMaxReportBytes before its closing brace fails to parse and is refused
    // in the catch below.
    try {
        const nlohmann::json report = nlohmann::json::parse(output.report);
        names.backing_file = StringField(report, "backing-filename");
        names.backing_format = StringField(report, "backing-filename-format");
        const auto specific = report.find("format-specific");
        if (specific != report.end() && specific->is_object()) {
            const auto data = specific->find("data");
            if (data != specific->end() && data->is_object()) {
                names.data_file = StringField(*data, "data-file");
                const auto extents = data->find("extents");
                if (extents != data->end() && extents->is_array()) {
                    for (const nlohmann::json& extent : *extents) {
                        if (!extent.is_object()) {
                            Refuse(layer, "qemu-img reports an extent without its file");
                        }
                        const auto file = StringField(extent, "filename");
                        if (!file) {
                            // Skipping such an extent would hand back a list that looks complete
                            // but is not.
                            Refuse(layer, "qemu-img reports an extent without its file");
                        }
                        names.extent_files.push_back(*file);
                    }
                }
            }
        }
    } catch (const nlohmann::json::exception&) {
        Refuse(layer, "qemu-img's report of it cannot be read");
    }
    return names;
}

}  // namespace disk_image
