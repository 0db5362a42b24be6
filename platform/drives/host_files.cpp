// SPDX-License-Identifier: GPL-3.0-or-later
// Files of host folders: reading under a lock, and replacement through a
// temporary file renamed over the target. The contracts are in
// platform/file_stream.h and host_files.h.
#include "host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "disk_image/file_descriptor.h"
#include "drive.h"
#include "file_locks.h"
#include "file_stream_seams.h"
#include "platform/exceptions.h"

namespace platform {

using disk_image::OpenRegularFile;
using disk_image::ReadFullyAt;
using disk_image::RetryOnInterrupt;
using disk_image::UniqueFd;
using disk_image::WriteFully;

namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_named_temporaries_only{false};

// Largest amount handed to one copy call; the kernel copies less at a time
// anyway, and this keeps every count within ssize_t.
constexpr std::size_t kMaxKernelCopyBytes = std::size_t{1} << 30;
// Buffer of the plain read/write copy, the only memory a copy takes.
constexpr std::size_t kCopyBufferBytes = std::size_t{1} << 20;
// As many links as the kernel itself follows before giving up (ELOOP).
constexpr int kMaxSymlinkHops = 40;
// Room left in a file name for the temporary name's additions.
constexpr std::size_t kMaxTemporaryStemBytes = 200;

using Fd = UniqueFd;

bool IsOutOfRoom(int error) {
    return error == ENOSPC || error == EFBIG || error == EDQUOT;
}

void WriteAll(int fd, const char* bytes, std::size_t count) {
    if (!WriteFully(fd, bytes, count)) {
        throw EWriteError();
    }
}

// The file a path ends at once symbolic links in its last component are
// followed; the path of a missing file (a dangling link's target included)
// as it stands. Nothing for a loop of links or a path that cannot be read.
std::optional<fs::path> FollowLinks(fs::path path) {
    for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            return errno == ENOENT ? std::optional(path) : std::nullopt;
        }
        if (!S_ISLNK(status.st_mode)) {
            return path;
        }
        std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
            return std::nullopt;
        }
        target.resize(static_cast<std::size_t>(length));
        const fs::path next(target);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::nullopt;
}

// Temporary files of a target are hidden and named after it, so a leftover
// is recognisable: ".LOGO.SYS.tessary-" and a random suffix.
std::string TemporaryPrefix(const std::string& target_name) {
    // Built by appending: GCC 12 at -O3 misreads `"." + std::string` as an
    // overlapping copy (-Wrestrict) and the build treats that as an error.
    std::string prefix = ".";
    prefix.append(target_name, 0, kMaxTemporaryStemBytes);
    prefix += ".tessary-";
    return prefix;
}

std::string TemporaryName(const std::string& target_name) {
    // Unique enough to make a clash rare; O_EXCL and link's EEXIST make a
    // clash harmless. Not the program's random generator, whose draws belong
    // to the picks.
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t bits = static_cast<std::uint64_t>(now.tv_nsec) ^
                         (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                         (static_cast<std::uint64_t>(getpid()) << 40) ^
                         (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string name = TemporaryPrefix(target_name);
    for (int i = 0; i < 8; ++i) {
        name += kAlphabet[bits % (sizeof kAlphabet - 1)];
        bits /= sizeof kAlphabet - 1;
    }
    return name;
}

// Removes temporary files of `target_name` that an earlier run left behind
// when it was killed. A temporary file in use is locked by its writer, so
// only unlocked ones go.
void RemoveStaleTemporaries(int folder_fd, const std::string& target_name) {
    const int listing_fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) {
        return;
    }
    DIR* listing = fdopendir(listing_fd);
    if (listing == nullptr) {
        close(listing_fd);
        return;
    }
    const std::string prefix = TemporaryPrefix(target_name);
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name.substr(0, prefix.size()) != prefix) {
            continue;
        }
        struct stat status {};
        const Fd stale = OpenRegularFile(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW, &status);
        if (stale && RetryOnInterrupt([&] { return flock(stale.get(), LOCK_EX | LOCK_NB); }) == 0) {
            unlinkat(folder_fd, entry->d_name, 0);
        }
    }
    closedir(listing);
}

}  // namespace

namespace internal {

void UseNamedTemporaryFilesOnly(bool named_only) {
    g_named_temporaries_only = named_only;
}

}  // namespace internal

}  // namespace platform

namespace platform::drives {
namespace {

class HostReadFile final : public ReadableFile {
public:
    explicit HostReadFile(Fd fd) : fd_(std::move(fd)) {}

    std::int64_t Size() const override {
        struct stat status {};
        if (fstat(fd_.get(), &status) != 0) {
            throw EReadError();
        }
        return status.st_size;
    }

    void ReadAt(std::int64_t offset, void* buffer, std::int64_t count) override {
        if (count < 0 || offset < 0) {
            throw EReadError();
        }
        if (ReadFullyAt(fd_.get(), buffer, static_cast<std::size_t>(count), offset) != count) {
            throw EReadError();
        }
    }

    int HostFd() const override { return fd_.get(); }

private:
    Fd fd_;
};

class HostReplacement final : public Replacement {
public:
    HostReplacement() = default;
    ~HostReplacement() override {
        if (!temporary_name.empty()) {
            unlinkat(folder_fd.get(), temporary_name.c_str(), 0);
        }
    }
    HostReplacement(const HostReplacement&) = delete;
    HostReplacement& operator=(const HostReplacement&) = delete;

    bool Create(const fs::path& path);
    // Everything Create makes sure of before it writes a byte: the folder
    // opens, and an existing target is a regular file with a write bit that
    // opens for writing and is locked by nobody else (then held open and
    // locked in `target_fd`).
    ReplaceCheck OpenTarget(const fs::path& given, struct stat* target_status, bool* target_exists);
    // OpenTarget, and whether the folder could take the new file, made and
    // released without writing.
    ReplaceCheck Check(const fs::path& path);
    void Write(const void* buffer, std::int64_t count) override;
    void CopyFrom(const std::shared_ptr<ReadableFile>& source, std::int64_t count) override;
    void Commit() override;

private:
    bool CreateTemporary();
    void LinkTemporary();

    Fd fd;  // the temporary file with the new contents
    Fd folder_fd;
    Fd target_fd;  // the file being replaced, held open and locked meanwhile
    std::string target_name;
    std::string temporary_name;  // a named temporary file of ours, to remove
    bool committed = false;
};

ReplaceCheck HostReplacement::OpenTarget(const fs::path& given, struct stat* target_status,
                                         bool* target_exists) {
    const std::optional<fs::path> path = FollowLinks(given);
    if (!path) {
        return ReplaceCheck::kNoHostFile;
    }
    target_name = path->filename().string();
    const fs::path folder = path->has_parent_path() ? path->parent_path() : fs::path(".");
    folder_fd = Fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd) {
        return ReplaceCheck::kFolderMissing;
    }
    if (target_name.empty() || target_name == "." || target_name == "..") {
        return ReplaceCheck::kNoHostFile;
    }

    *target_exists =
        fstatat(folder_fd.get(), target_name.c_str(), target_status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!*target_exists && errno != ENOENT) {
        return ReplaceCheck::kNoHostFile;
    }
    if (*target_exists) {
        if (!S_ISREG(target_status->st_mode)) {
            return ReplaceCheck::kNotARegularFile;
        }
        // A file without any write bit is read-only, whoever we are: the
        // kernel would let root write it, Windows would not.
        if ((target_status->st_mode & 0222) == 0) {
            return ReplaceCheck::kReadOnly;
        }
        // Opening for writing proves we may write it; the lock keeps other
        // writers out until this stream is released.
        struct stat opened {};
        target_fd =
            OpenRegularFile(folder_fd.get(), target_name.c_str(), O_WRONLY | O_NOFOLLOW, &opened);
        if (!target_fd) {
            return ReplaceCheck::kNotWritable;
        }
        if (!LockForSoleUse(target_fd.get())) {
            return ReplaceCheck::kLocked;
        }
        *target_status = opened;
    }
    return ReplaceCheck::kReplaceable;
}

ReplaceCheck HostReplacement::Check(const fs::path& path) {
    struct stat target_status {};
    bool target_exists = false;
    const ReplaceCheck check = OpenTarget(path, &target_status, &target_exists);
    if (check != ReplaceCheck::kReplaceable) {
        return check;
    }
    // The new contents go to a new file in the folder first; asked of the
    // folder here instead of made, as the check must leave no trace. A
    // read-only mount says so even to root.
    if (faccessat(folder_fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return ReplaceCheck::kFolderNotWritable;
    }
    return ReplaceCheck::kReplaceable;
}

bool HostReplacement::Create(const fs::path& given) {
    struct stat target_status {};
    bool target_exists = false;
    if (OpenTarget(given, &target_status, &target_exists) != ReplaceCheck::kReplaceable) {
        return false;
    }

    if (!CreateTemporary()) {
        return false;
    }
    if (target_exists) {
        // The new file takes the old one's owner (where we may give it) and
        // permission bits.
        if (target_status.st_uid != geteuid() || target_status.st_gid != getegid()) {
            [[maybe_unused]] const int ignored =
                fchown(fd.get(), target_status.st_uid, target_status.st_gid);
        }
        [[maybe_unused]] const int ignored = fchmod(fd.get(), target_status.st_mode & 0777);
    }
    return true;
}

bool HostReplacement::CreateTemporary() {
    if (!g_named_temporaries_only) {
        // An anonymous file has no name until Commit links it, so a process
        // killed before then leaves nothing behind.
        fd = Fd(openat(folder_fd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
        if (fd) {
            LockForSoleUse(fd.get());
            return true;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
            return false;
        }
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = TemporaryName(target_name);
        fd = Fd(openat(folder_fd.get(), name.c_str(),
                       O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) {
            temporary_name = std::move(name);
            LockForSoleUse(fd.get());
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return false;
}

// Gives the anonymous temporary file a hidden name, so it can be renamed
// over the target in one step.
void HostReplacement::LinkTemporary() {
    const std::string fd_path = "/proc/self/fd/" + std::to_string(fd.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = TemporaryName(target_name);
        int result =
            linkat(AT_FDCWD, fd_path.c_str(), folder_fd.get(), name.c_str(), AT_SYMLINK_FOLLOW);
        if (result != 0 && errno == ENOENT) {
            // No /proc: the direct form, which needs more privilege.
            result = linkat(fd.get(), "", folder_fd.get(), name.c_str(), AT_EMPTY_PATH);
        }
        if (result == 0) {
            temporary_name = std::move(name);
            return;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    throw EWriteError();
}

void HostReplacement::Write(const void* buffer, std::int64_t count) {
    if (count < 0 || committed) {
        throw EWriteError();
    }
    WriteAll(fd.get(), static_cast<const char*>(buffer), static_cast<std::size_t>(count));
}

void HostReplacement::CopyFrom(const std::shared_ptr<ReadableFile>& source, std::int64_t count) {
    if (count < 0) {
        throw EReadError();
    }
    if (committed) {
        throw EWriteError();
    }
    const int in = source->HostFd();
    if (in < 0) {
        Replacement::CopyFrom(source, count);
        return;
    }
    const int out = fd.get();
    loff_t in_offset = 0;
    auto remaining = static_cast<std::uint64_t>(count);
    bool kernel_copy = true;
    std::unique_ptr<char[]> buffer;
    while (remaining > 0) {
        if (kernel_copy) {
            const auto chunk =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kMaxKernelCopyBytes));
            const ssize_t copied = RetryOnInterrupt(
                [&] { return copy_file_range(in, &in_offset, out, nullptr, chunk, 0); });
            if (copied > 0) {
                remaining -= static_cast<std::uint64_t>(copied);
                continue;
            }
            if (copied < 0 && IsOutOfRoom(errno)) {
                throw EWriteError();
            }
            // The call does not apply here (another file system, a kernel
            // without it), or it says end of file, which some file systems
            // say wrongly: plain reads and writes take over and tell which
            // side failed.
            kernel_copy = false;
            continue;
        }
        if (!buffer) {
            buffer = std::make_unique<char[]>(kCopyBufferBytes);
        }
        const auto chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kCopyBufferBytes));
        const std::int64_t got = ReadFullyAt(in, buffer.get(), chunk, in_offset);
        if (got <= 0) {
            throw EReadError();
        }
        WriteAll(out, buffer.get(), static_cast<std::size_t>(got));
        in_offset += got;
        remaining -= static_cast<std::uint64_t>(got);
    }
}

void HostReplacement::Commit() {
    if (committed) {
        return;
    }
    if (RetryOnInterrupt([&] { return fsync(fd.get()); }) != 0) {
        throw EWriteError();
    }
    if (temporary_name.empty()) {
        LinkTemporary();
    }
    if (renameat(folder_fd.get(), temporary_name.c_str(), folder_fd.get(), target_name.c_str()) !=
        0) {
        throw EWriteError();  // the destructor removes the temporary name
    }
    temporary_name.clear();
    committed = true;
    // The new contents are in place now. A folder that cannot be flushed
    // only weakens the guarantee across a power cut; reporting it as a
    // failure would say the file was not replaced when it was.
    fsync(folder_fd.get());
    RemoveStaleTemporaries(folder_fd.get(), target_name);
}

}  // namespace

std::unique_ptr<ReadableFile> OpenHostFile(const fs::path& path, ReadSharing sharing,
                                           OpenFailure* failure) {
    struct stat status {};
    Fd fd = OpenRegularFile(AT_FDCWD, path.c_str(), O_RDONLY, &status);
    if (!fd) {
        if (status.st_mode == 0) {
            *failure =
                errno == ENOENT || errno == ENOTDIR ? OpenFailure::kNotFound : OpenFailure::kDenied;
        } else {
            *failure = S_ISDIR(status.st_mode) ? OpenFailure::kDirectory : OpenFailure::kNotRegular;
        }
        return nullptr;
    }
    if (sharing == ReadSharing::kExclusive && !LockForSoleUse(fd.get())) {
        *failure = OpenFailure::kLocked;
        return nullptr;
    }
    return std::make_unique<HostReadFile>(std::move(fd));
}

std::unique_ptr<Replacement> CreateHostReplacement(const fs::path& path) {
    auto replacement = std::make_unique<HostReplacement>();
    if (!replacement->Create(path)) {
        return nullptr;
    }
    return replacement;
}

ReplaceCheck CheckHostReplacement(const fs::path& path) {
    HostReplacement replacement;
    return replacement.Check(path);
}

}  // namespace platform::drives
