// SPDX-License-Identifier: GPL-3.0-or-later
// qemu-nbd as a child process: its socket, its start from a thread of its
// own, and its end. What it guarantees is in qemu_nbd_process.h.
#include "disk_image/qemu_nbd_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "disk_image/file_descriptor.h"
#include "disk_image/file_device.h"
#include "disk_image/helper_limits.h"

extern char** environ;

namespace disk_image {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Reason = ImageError::Reason;

constexpr std::size_t kMaxErrorTextBytes = 4096;
constexpr auto kAfterTermWait = std::chrono::seconds(1);
// Without pidfds (Linux before 5.3) the child's exit is polled for.
constexpr int kExitPollMs = 20;
constexpr const char* kFolderPrefix = "tessary-nbd.";
// Descriptors of the child below this are the five it is given; the others
// are moved above it first, so that none is overwritten before it is used.
constexpr int kFirstSpareFd = 10;
// The descriptor the end watch keeps: the read end of the pipe whose write
// end only this process holds.
constexpr int kEndWatchFd = 4;
// How often the end watch repeats its SIGTERM, and how long after the first
// one it sends SIGKILL instead.
constexpr long kEndWatchIntervalNs = 50'000'000;
constexpr time_t kEndWatchKillAfterSeconds = 2;

[[noreturn]] void Fail(const std::string& message) {
    throw ImageError(Reason::kIo, message);
}

std::string ErrnoText() {
    return std::strerror(errno);
}

std::mutex g_helpers_mutex;
// Never destroyed: drives held in static storage stop their helpers while
// the program exits, after other statics may have gone.
std::set<pid_t>& LiveHelpers() {
    static auto* helpers = new std::set<pid_t>();
    return *helpers;
}

// The folder the socket's private folder is made in: the user's runtime
// folder, else the temporary one. A socket's path must fit in 108 bytes.
fs::path SocketBase() {
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        struct stat status {};
        if (value != nullptr && value[0] == '/' && std::strlen(value) < 60 &&
            stat(value, &status) == 0 && S_ISDIR(status.st_mode) &&
            access(value, W_OK | X_OK) == 0) {
            return value;
        }
    }
    return "/tmp";
}

// Removes the socket folders of processes of this user that have gone
// without removing theirs (killed between making and removing it).
void RemoveAbandonedFolders(const fs::path& base) {
    DIR* folder = opendir(base.c_str());
    if (folder == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.rfind(kFolderPrefix, 0) != 0) {
            continue;
        }
        const std::string pid_text =
            name.substr(std::strlen(kFolderPrefix),
                        name.find('.', std::strlen(kFolderPrefix)) - std::strlen(kFolderPrefix));
        struct stat status {};
        if (pid_text.empty() || pid_text.size() > 9 ||
            pid_text.find_first_not_of("0123456789") != std::string::npos ||
            fstatat(dirfd(folder), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
        if (pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) {
            unlinkat(dirfd(folder), (name + "/socket").c_str(), 0);
            unlinkat(dirfd(folder), name.c_str(), AT_REMOVEDIR);
        }
    }
    closedir(folder);
}

struct SocketPair {
    UniqueFd listening;
    UniqueFd client;
};

// A listening socket and our end already connected to it, with nothing
// left on disk: the folder that held the socket's name for the moment of
// the connection is gone again.
SocketPair ConnectedSockets() {
    const fs::path base = SocketBase();
    RemoveAbandonedFolders(base);
    std::string folder = (base / (kFolderPrefix + std::to_string(getpid()) + ".XXXXXX")).string();
    if (mkdtemp(folder.data()) == nullptr) {
        Fail("cannot make a private folder for qemu-nbd's socket in " + base.string() + ": " +
             ErrnoText());
    }
    const std::string path = folder + "/socket";
    SocketPair sockets;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto* generic = reinterpret_cast<const sockaddr*>(&address);
    sockets.listening = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool ready = sockets.listening.get() >= 0 &&
                 bind(sockets.listening.get(), generic, sizeof address) == 0 &&
                 listen(sockets.listening.get(), 1) == 0;
    if (ready) {
        sockets.client = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ready = sockets.client.get() >= 0 &&
                RetryOnInterrupt(
                    [&] { return connect(sockets.client.get(), generic, sizeof address); }) == 0;
    }
    const std::string error = ready ? "" : ErrnoText();
    unlink(path.c_str());
    rmdir(folder.c_str());
    if (!ready) {
        Fail("cannot make a socket for qemu-nbd: " + error);
    }
    return sockets;
}

// Everything the child needs, made before the fork: after it, the child of
// a program with threads may make only async-signal-safe calls.
struct ChildPlan {
    ChildPlan() = default;
    ChildPlan(const ChildPlan&) = delete;
    ChildPlan& operator=(const ChildPlan&) = delete;
    // The parent's copies of the child's descriptors; the child itself
    // execs or exits and never gets here.
    ~ChildPlan() {
        for (const int fd : {listen_fd, error_fd, null_fd, end_watch_fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    std::string program;
    std::vector<std::string> strings;  // the arguments, then the environment
    std::vector<char*> argv;
    std::vector<char*> envp;
    char* listen_pid_digits = nullptr;  // written by the child: its own pid
    pid_t parent = -1;
    int listen_fd = -1;
    int error_fd = -1;
    int null_fd = -1;
    int end_watch_fd = -1;
    int max_fd = 1024;
};

// The plan stays where it is made: its pointers lead into its own strings.
std::unique_ptr<ChildPlan> MakePlan(const fs::path& program,
                                    const std::vector<std::string>& arguments) {
    auto made = std::make_unique<ChildPlan>();
    ChildPlan& plan = *made;
    plan.program = program.string();
    plan.strings.push_back(plan.program);
    plan.strings.insert(plan.strings.end(), arguments.begin(), arguments.end());
    const std::size_t argument_count = plan.strings.size();
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        const std::string_view entry(*variable);
        if (entry.rfind("LISTEN_", 0) != 0) {  // socket activation of our own
            plan.strings.emplace_back(entry);
        }
    }
    plan.strings.emplace_back("LISTEN_FDS=1");
    plan.strings.emplace_back("LISTEN_PID=" + std::string(20, '0'));
    // The strings stay where they are from here on.
    for (std::size_t i = 0; i < plan.strings.size(); ++i) {
        (i < argument_count ? plan.argv : plan.envp).push_back(plan.strings[i].data());
    }
    plan.argv.push_back(nullptr);
    plan.envp.push_back(nullptr);
    plan.listen_pid_digits = plan.strings.back().data() + std::strlen("LISTEN_PID=");
    plan.parent = getpid();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        plan.max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    }
    return made;
}

void WriteDecimal(char* out, long value) {
    char reversed[24];
    int count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = 0; i < count; ++i) {
        out[i] = reversed[count - 1 - i];
    }
    out[count] = '\0';
}

// The end watch: a child of the helper, left with nothing but the read end of
// a pipe that this process alone can write. When this process goes, however
// it goes, the pipe reports its end, and the watch sends the helper SIGTERM
// every 50 ms until the helper exits, which takes the watch with it (its own
// death signal). The kernel's one SIGTERM on our death is not enough alone:
// qemu-nbd loses a SIGTERM that comes while it starts, and then waits for
// ever for a client that is gone; and while it opens an image it does not
// act on SIGTERM at all, which a hostile image (a backing file that is the
// image itself, a server that never answers) stretches out for ever. Two
// seconds after the first SIGTERM the watch sends SIGKILL. Async-signal-safe
// calls only.
[[noreturn]] void RunEndWatch(pid_t helper) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != helper) {
        _exit(0);
    }
    for (int fd = 0; fd < kEndWatchFd; ++fd) {
        close(fd);
    }
    pollfd end{kEndWatchFd, POLLIN, 0};
    while (poll(&end, 1, -1) < 0 && errno == EINTR) {
    }
    const timespec interval{0, kEndWatchIntervalNs};
    timespec first_term{};
    clock_gettime(CLOCK_MONOTONIC, &first_term);
    while (getppid() == helper) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const bool overdue = now.tv_sec - first_term.tv_sec > kEndWatchKillAfterSeconds ||
                             (now.tv_sec - first_term.tv_sec == kEndWatchKillAfterSeconds &&
                              now.tv_nsec >= first_term.tv_nsec);
        kill(helper, overdue ? SIGKILL : SIGTERM);
        nanosleep(&interval, nullptr);
    }
    _exit(0);
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(ChildPlan& plan) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != plan.parent) {
        _exit(127);  // the parent went before the request took hold
    }
    // Out of the terminal's foreground group: a Ctrl-C meant for this
    // program reaches its helper only through the program's own end.
    setpgid(0, 0);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (const int signal_number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) {
        sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ApplyHelperLimits(kQemuNbdLimits);
    const int listening = fcntl(plan.listen_fd, F_DUPFD, kFirstSpareFd);
    const int errors = fcntl(plan.error_fd, F_DUPFD, kFirstSpareFd);
    const int null = fcntl(plan.null_fd, F_DUPFD, kFirstSpareFd);
    const int end_watch = fcntl(plan.end_watch_fd, F_DUPFD, kFirstSpareFd);
    if (listening < 0 || errors < 0 || null < 0 || end_watch < 0 || dup2(null, STDIN_FILENO) < 0 ||
        dup2(null, STDOUT_FILENO) < 0 || dup2(errors, STDERR_FILENO) < 0 ||
        dup2(listening, 3) < 0 || dup2(end_watch, kEndWatchFd) < 0) {
        _exit(127);
    }
    if (close_range(kEndWatchFd + 1, ~0U, 0) != 0) {
        for (int fd = kEndWatchFd + 1; fd < plan.max_fd; ++fd) {
            close(fd);
        }
    }
    // Should this fork fail, the kernel's death signal alone ends the
    // helper, as long as it does not come while qemu-nbd starts.
    const pid_t helper = getpid();
    if (fork() == 0) {
        RunEndWatch(helper);
    }
    close(kEndWatchFd);
    WriteDecimal(plan.listen_pid_digits, helper);
    execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    static const char kMessage[] = "qemu-nbd: the program could not be started\n";
    const ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    static_cast<void>(ignored);
    _exit(127);
}

}  // namespace

struct QemuNbdProcess::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    pid_t pid = -1;
    int start_error = 0;
    bool exited = false;
    std::string error_text;
    bool stop = false;
    std::chrono::milliseconds grace{0};
    UniqueFd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::thread keeper;

    void Wake() {
        const std::uint64_t one = 1;
        const ssize_t ignored = write(wake.get(), &one, sizeof one);
        static_cast<void>(ignored);
    }

    // The keeper thread: forks the child, and lives until the child is
    // reaped, as the kernel's death signal to the child follows the thread.
    void Keep();

    // Handed to the keeper thread.
    std::unique_ptr<ChildPlan> plan;
    UniqueFd error_read;
    // Held as long as the helper may run; its end on our death is what the
    // helper's end watch waits for.
    UniqueFd end_watch_write;

private:
    void Append(const char* bytes, std::size_t count) {
        const std::lock_guard lock(mutex);
        error_text.append(bytes, std::min(count, kMaxErrorTextBytes - error_text.size()));
    }
    // Reads what is there; false at the end of the pipe.
    bool Drain(int fd) {
        char buffer[1024];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0) {
                Append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            return got < 0 && (errno == EAGAIN || errno == EINTR);
        }
    }
};

void QemuNbdProcess::State::Keep() {
    const UniqueFd errors = std::move(error_read);
    const pid_t child = fork();
    if (child == 0) {
        RunChild(*plan);
    }
    const int fork_error = child < 0 ? errno : 0;
    plan.reset();
    if (child > 0) {
        const std::lock_guard lock(g_helpers_mutex);
        LiveHelpers().insert(child);
    }
    {
        const std::lock_guard lock(mutex);
        started = true;
        pid = child;
        start_error = fork_error;
    }
    changed.notify_all();
    if (child < 0) {
        return;
    }
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    enum class Phase { kServing, kGrace, kTerm, kKill } phase = Phase::kServing;
    Clock::time_point deadline = Clock::time_point::max();
    bool pipe_open = true;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            while (pipe_open && Drain(errors.get())) {
                // what is left in the pipe belongs to the message
                pollfd rest{errors.get(), POLLIN, 0};
                if (poll(&rest, 1, 0) <= 0) {
                    break;
                }
            }
            {
                const std::lock_guard lock(g_helpers_mutex);
                LiveHelpers().erase(child);
            }
            {
                const std::lock_guard lock(mutex);
                exited = true;
            }
            changed.notify_all();
            return;
        }
        bool stopping = false;
        std::chrono::milliseconds stop_grace{0};
        {
            const std::lock_guard lock(mutex);
            stopping = stop;
            stop_grace = grace;
        }
        const Clock::time_point now = Clock::now();
        if (stopping && phase == Phase::kServing) {
            phase = Phase::kGrace;
            deadline = now + stop_grace;
        }
        if (phase == Phase::kGrace && now >= deadline) {
            kill(child, SIGTERM);
            phase = Phase::kTerm;
            deadline = now + kAfterTermWait;
        } else if (phase == Phase::kTerm && now >= deadline) {
            kill(child, SIGKILL);
            phase = Phase::kKill;
            deadline = Clock::time_point::max();
        }
        int timeout_ms = pidfd.get() < 0 ? kExitPollMs : -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            const int left_ms = static_cast<int>(std::max<long long>(0, left.count()));
            timeout_ms = timeout_ms < 0 ? left_ms : std::min(timeout_ms, left_ms);
        }
        pollfd watched[3] = {{wake.get(), POLLIN, 0},
                             {pipe_open ? errors.get() : -1, POLLIN, 0},
                             {pidfd.get(), POLLIN, 0}};
        if (poll(watched, 3, timeout_ms) > 0) {
            if ((watched[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                const ssize_t ignored = read(wake.get(), &count, sizeof count);
                static_cast<void>(ignored);
            }
            if (watched[1].revents != 0) {
                pipe_open = Drain(errors.get());
            }
        }
    }
}

bool IsOwnHelper(pid_t pid) {
    const std::lock_guard lock(g_helpers_mutex);
    return LiveHelpers().count(pid) != 0;
}

QemuNbdProcess::QemuNbdProcess(const fs::path& program, const std::vector<std::string>& arguments)
    : state_(std::make_unique<State>()) {
    if (state_->wake.get() < 0) {
        Fail("cannot start qemu-nbd: " + ErrnoText());
    }
    SocketPair sockets = ConnectedSockets();
    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0) {
        Fail("cannot start qemu-nbd: " + ErrnoText());
    }
    UniqueFd error_read(error_pipe[0]);
    UniqueFd error_write(error_pipe[1]);
    UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null.get() < 0 || fcntl(error_read.get(), F_SETFL, O_NONBLOCK) != 0) {
        Fail("cannot start qemu-nbd: " + ErrnoText());
    }
    state_->plan = MakePlan(program, arguments);
    state_->plan->listen_fd = sockets.listening.Release();
    state_->plan->error_fd = error_write.Release();
    state_->plan->null_fd = null.Release();
    int end_watch_pipe[2];
    if (pipe2(end_watch_pipe, O_CLOEXEC) != 0) {
        Fail("cannot start qemu-nbd: " + ErrnoText());
    }
    state_->plan->end_watch_fd = end_watch_pipe[0];
    state_->end_watch_write = UniqueFd(end_watch_pipe[1]);
    state_->error_read = std::move(error_read);
    State* state = state_.get();
    try {
        state_->keeper = std::thread([state] { state->Keep(); });
    } catch (const std::system_error& error) {
        Fail(std::string("cannot start qemu-nbd: ") + error.what());
    }
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->started; });
    if (state_->pid < 0) {
        const int error = state_->start_error;
        lock.unlock();
        state_->keeper.join();
        Fail("cannot start qemu-nbd: " + std::string(std::strerror(error)));
    }
    socket_fd_ = sockets.client.Release();
}

QemuNbdProcess::~QemuNbdProcess() {
    Stop();
    if (socket_fd_ >= 0) {
        close(socket_fd_);
    }
}

pid_t QemuNbdProcess::pid() const {
    const std::lock_guard lock(state_->mutex);
    return state_->pid;
}

int QemuNbdProcess::TakeSocket() {
    return std::exchange(socket_fd_, -1);
}

std::string QemuNbdProcess::ErrorText(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->exited; });
    return state_->error_text;
}

void QemuNbdProcess::Stop(std::chrono::milliseconds grace) {
    if (!state_->keeper.joinable()) {
        return;
    }
    if (socket_fd_ >= 0) {
        // Never connected: closing our end is the disconnect.
        close(std::exchange(socket_fd_, -1));
    }
    {
        const std::lock_guard lock(state_->mutex);
        state_->stop = true;
        state_->grace = grace;
    }
    state_->Wake();
    state_->keeper.join();
}

}  // namespace disk_image
