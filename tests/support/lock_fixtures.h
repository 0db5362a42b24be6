// SPDX-License-Identifier: GPL-3.0-or-later
// Advisory locks of each kind Linux programs take, held or tried by a child
// process: another program, as the kernel sees it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_support {

enum class LockKind {
    kFlockExclusive,
    kFlockShared,
    kPosixWrite,  // fcntl F_SETLK, as Wine and most record-locking tools
    kPosixRead,
    kLockf,     // lockf F_TLOCK: a POSIX write lock from the offset on
    kOfdWrite,  // F_OFD_SETLK, as QEMU
    kOfdRead,
};

inline const char* LockKindName(LockKind kind) {
    switch (kind) {
        case LockKind::kFlockExclusive:
            return "flock exclusive";
        case LockKind::kFlockShared:
            return "flock shared";
        case LockKind::kPosixWrite:
            return "fcntl write lock";
        case LockKind::kPosixRead:
            return "fcntl read lock";
        case LockKind::kLockf:
            return "lockf";
        case LockKind::kOfdWrite:
            return "OFD write lock";
        case LockKind::kOfdRead:
            return "OFD read lock";
    }
    return "?";
}

// Opens `path` (for writing when the kind needs it) and takes the lock
// without waiting; the descriptor, or -1. For a forked child: only calls
// that are safe there.
inline int OpenAndLock(const std::filesystem::path& path, LockKind kind) {
    const bool write_kind =
        kind == LockKind::kPosixWrite || kind == LockKind::kLockf || kind == LockKind::kOfdWrite;
    const int fd = open(path.c_str(), (write_kind ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct flock range {};
    range.l_whence = SEEK_SET;  // the whole file
    range.l_type = write_kind ? F_WRLCK : F_RDLCK;
    int result = -1;
    switch (kind) {
        case LockKind::kFlockExclusive:
            result = flock(fd, LOCK_EX | LOCK_NB);
            break;
        case LockKind::kFlockShared:
            result = flock(fd, LOCK_SH | LOCK_NB);
            break;
        case LockKind::kPosixWrite:
        case LockKind::kPosixRead:
            result = fcntl(fd, F_SETLK, &range);
            break;
        case LockKind::kLockf:
            result = lockf(fd, F_TLOCK, 0);
            break;
        case LockKind::kOfdWrite:
        case LockKind::kOfdRead:
            result = fcntl(fd, F_OFD_SETLK, &range);
            break;
    }
    if (result != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A lock held by a child process from construction to destruction.
class LockHeldByChild {
public:
    LockHeldByChild(const std::filesystem::path& path, LockKind kind) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            const char answer = OpenAndLock(path, kind) >= 0 ? 'y' : 'n';
            if (write(ready[1], &answer, 1) != 1) {
                _exit(1);
            }
            char ignored = 0;
            while (read(release[0], &ignored, 1) < 0) {  // until the parent lets go
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char answer = 'n';
        const bool told = pid_ > 0 && read(ready[0], &answer, 1) == 1;
        close(ready[0]);
        if (!told || answer != 'y') {
            Release();
            throw std::runtime_error(std::string("the child could not take a ") +
                                     LockKindName(kind) + " on " + path.string());
        }
    }
    ~LockHeldByChild() { Release(); }
    LockHeldByChild(const LockHeldByChild&) = delete;
    LockHeldByChild& operator=(const LockHeldByChild&) = delete;

private:
    void Release() {
        if (release_ >= 0) {
            close(release_);
            release_ = -1;
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    int release_ = -1;
};

// Whether another process could take a lock of `kind` on `path` now.
inline bool ChildCanLock(const std::filesystem::path& path, LockKind kind) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(OpenAndLock(path, kind) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test_support
