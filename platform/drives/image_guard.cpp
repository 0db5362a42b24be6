// SPDX-License-Identifier: GPL-3.0-or-later
#include "image_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "disk_image/file_descriptor.h"
#include "disk_image/qemu_nbd_process.h"
#include "intent_log.h"

namespace platform::drives {

using disk_image::RetryOnInterrupt;

namespace {

// QEMU's lock bytes: the permissions held start here, and those refused to
// others there.
constexpr off_t kPermissionLockBase = 100;
constexpr off_t kUnsharedLockBase = 200;
constexpr int kPermissionCount = 5;
constexpr int kConsistentRead = 0;
constexpr int kWrite = 1;

// True when a holder other than `fd`'s open file description has a lock on
// the byte at `offset`.
bool ByteLockedElsewhere(int fd, off_t offset) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = offset;
    probe.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) {
        return false;  // a file system without these locks: nobody can hold them
    }
    return probe.l_type != F_UNLCK;
}

bool LockByte(int fd, off_t offset) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    if (RetryOnInterrupt([&] { return fcntl(fd, F_OFD_SETLK, &lock); }) != 0) {
        // Only a holder elsewhere is a refusal; a file system without locks
        // has nobody to refuse.
        return errno != EAGAIN && errno != EACCES;
    }
    return true;
}

// Whether nobody but `fd` has the file open: the kernel gives a write lease
// only while no other open file description of the file exists, in any
// process of any user (a memory mapping, a descriptor passed over a socket,
// a process in another container included), so where it is granted there is
// no holder to look for. It is let go of at once. Not given (to a file this
// user does not own, on a file system without leases, with leases turned
// off) it says nothing, and the look in /proc answers.
bool NobodyElseHasOpen(int fd) {
    // Another program opening the file while the lease is held waits for
    // that moment, and the kernel tells the lease's holder with a signal:
    // SIGIO unless another is set, which would end this process. SIGURG is
    // ignored unless handled.
    if (fcntl(fd, F_SETSIG, SIGURG) != 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        return false;
    }
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}

// The program as it was started: the last part of its first argument. The
// kernel's own name for a process (comm) is cut to 15 characters
// ("qemu-system-i38"), so it stands in only for a process without a command
// line (one on its way out). Printable characters only, as it goes into a
// message on one line.
std::string ProcessName(const std::string& pid) {
    constexpr std::size_t kMaxNameChars = 80;
    std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string program;
    std::getline(cmdline, program, '\0');
    if (const std::size_t slash = program.rfind('/'); slash != std::string::npos) {
        program.erase(0, slash + 1);
    }
    if (program.empty()) {
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, program);
    }
    if (program.empty()) {
        return "unknown";
    }
    std::string name;
    for (const char c : program.substr(0, kMaxNameChars)) {
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return program.size() > kMaxNameChars ? name + "..." : name;
}

// Whether process `pid` has a file open that `matches` (given the file's
// link in /proc and its status).
bool HasOpen(const std::string& pid,
             const std::function<bool(const std::filesystem::path&, const struct stat&)>& matches) {
    const std::string fd_folder = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fd_folder.c_str());
    if (fds == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* fd_entry = readdir(fds)) {
        std::error_code error;
        struct stat target {};
        if (fd_entry->d_name[0] != '.' && fstatat(dirfd(fds), fd_entry->d_name, &target, 0) == 0 &&
            matches(std::filesystem::read_symlink(fd_folder + "/" + fd_entry->d_name, error),
                    target)) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

// Another Tessary with the image open (it keeps the image's turn file open
// while it does, intent_log.h), or a qemu-nbd helper one started (its
// child, started with --image-opts, whose parent keeps a turn file open; a
// program Tessary starts after `--` is no helper, and the helper may hold a
// file of the image's family rather than the image). Tessarys take turns at
// writing an image, so neither is a holder to refuse.
bool IsTessaryOrItsHelper(const std::string& pid, const struct stat& image) {
    const std::optional<std::filesystem::path> turn_path = ImageTurnPath(image);
    if (!turn_path) {
        return false;
    }
    struct stat turn {};
    if (stat(turn_path->c_str(), &turn) == 0 &&
        HasOpen(pid, [&](const std::filesystem::path&, const struct stat& file) {
            return file.st_dev == turn.st_dev && file.st_ino == turn.st_ino;
        })) {
        return true;
    }
    std::ifstream stat_file("/proc/" + pid + "/stat");
    std::string stat_text;
    std::getline(stat_file, stat_text);
    const std::size_t name_end = stat_text.rfind(')');
    if (name_end == std::string::npos) {
        return false;
    }
    std::istringstream fields(stat_text.substr(name_end + 1));
    std::string state;
    std::string parent;
    fields >> state >> parent;
    std::error_code error;
    const std::filesystem::path turn_folder =
        std::filesystem::weakly_canonical(turn_path->parent_path(), error);
    if (parent.empty() || parent.find_first_not_of("0123456789") != std::string::npos ||
        !HasOpen(parent, [&](const std::filesystem::path& link, const struct stat&) {
            return link.parent_path() == turn_folder && link.extension() == ".turn";
        })) {
        return false;
    }
    std::ifstream cmdline("/proc/" + pid + "/cmdline");
    std::string argument;
    while (std::getline(cmdline, argument, '\0')) {
        if (argument == "--image-opts") {
            return true;
        }
    }
    return false;
}

struct Holder {
    std::string pid;
    std::string name;
};

// For each of `files`, the other processes with it open, in one look
// through every process's open files. Only processes this user may look
// into are seen (all of them for root); others could not write our image.
std::vector<std::vector<Holder>> OtherHolders(const std::vector<struct stat>& files) {
    std::vector<std::vector<Holder>> holders(files.size());
    const std::string self = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return holders;
    }
    std::vector<bool> seen(files.size());
    while (const dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == self || (pid.size() < 10 && disk_image::IsOwnHelper(std::stoi(pid)))) {
            continue;
        }
        const std::string fd_folder = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fd_folder.c_str());
        if (fds == nullptr) {
            continue;
        }
        seen.assign(files.size(), false);
        std::size_t found = 0;
        while (found < files.size()) {
            const dirent* fd_entry = readdir(fds);
            if (fd_entry == nullptr) {
                break;
            }
            struct stat target {};
            if (fd_entry->d_name[0] == '.' ||
                fstatat(dirfd(fds), fd_entry->d_name, &target, 0) != 0) {
                continue;
            }
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (!seen[i] && files[i].st_ino != 0 && target.st_dev == files[i].st_dev &&
                    target.st_ino == files[i].st_ino) {
                    seen[i] = true;
                    ++found;
                    if (!IsTessaryOrItsHelper(pid, files[i])) {
                        holders[i].push_back({pid, ProcessName(pid)});
                    }
                }
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return holders;
}

std::string Describe(const std::vector<Holder>& holders) {
    std::string text;
    for (const Holder& holder : holders) {
        text += (text.empty() ? "process " : ", process ") + holder.pid + " (" + holder.name + ")";
    }
    return text;
}

}  // namespace

std::optional<std::string> FilesBusyReason(const std::vector<OpenFile>& files, QemuLockLook locks) {
    // Nobody else with a file open holds QEMU's locks on it either: the
    // locks belong to open file descriptions.
    std::vector<const OpenFile*> shared;
    std::vector<struct stat> identities;
    for (const OpenFile& file : files) {
        if (!NobodyElseHasOpen(file.fd)) {
            // A file whose status cannot be had is matched by nobody's open
            // files (no file has inode 0); its QEMU locks are still looked at.
            struct stat identity {};
            if (fstat(file.fd, &identity) != 0) {
                identity = {};
            }
            shared.push_back(&file);
            identities.push_back(identity);
        }
    }
    if (shared.empty()) {
        return std::nullopt;
    }
    const std::vector<std::vector<Holder>> holders = OtherHolders(identities);
    for (std::size_t i = 0; i < shared.size(); ++i) {
        const int fd = shared[i]->fd;
        bool qemu_locks = false;
        for (int permission = 0; locks == QemuLockLook::kLook && permission < kPermissionCount;
             ++permission) {
            qemu_locks = qemu_locks || ByteLockedElsewhere(fd, kPermissionLockBase + permission) ||
                         ByteLockedElsewhere(fd, kUnsharedLockBase + permission);
        }
        const std::string& name = shared[i]->name;
        if (qemu_locks) {
            return name + " is in use by an emulator (it holds QEMU's image locks" +
                   (holders[i].empty() ? std::string(")")
                                       : "; " + Describe(holders[i]) + " has it open)") +
                   "; not writing it";
        }
        if (!holders[i].empty()) {
            return name + " is open in " + Describe(holders[i]) +
                   ", perhaps an emulator running it; not writing it";
        }
    }
    return std::nullopt;
}

std::optional<std::string> ImageBusyReason(int fd, const std::filesystem::path& image_path,
                                           QemuLockLook locks) {
    return FilesBusyReason({{fd, image_path.string()}}, locks);
}

bool TakeEmulatorLocks(int fd) {
    for (const off_t offset : {kPermissionLockBase + kConsistentRead, kPermissionLockBase + kWrite,
                               kUnsharedLockBase + kConsistentRead, kUnsharedLockBase + kWrite}) {
        if (!LockByte(fd, offset)) {
            return false;
        }
    }
    return true;
}

}  // namespace platform::drives
