// SPDX-License-Identifier: GPL-3.0-or-later
#include "file_locks.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "disk_image/file_descriptor.h"

namespace platform {

using disk_image::RetryOnInterrupt;

namespace {

// The record lock taken is an open file description (OFD) lock, not a
// classic POSIX one, though each kind sees the other: a classic lock belongs
// to the whole process and the kernel drops it as soon as the process closes
// any descriptor of that file, so opening the same file a second time (a
// picture that is a link to LOGO.SYS itself) and closing it would silently
// unlock it. An OFD lock lives exactly as long as the descriptor that took
// it, as a flock does.

// The answers that mean another holder. Anything else (EINVAL from a kernel
// without OFD locks, ENOLCK or EOPNOTSUPP from a file system without record
// locks) means this kind of lock is not to be had here.
bool MeansHeldElsewhere(int error) {
    return error == EAGAIN || error == EACCES || error == EWOULDBLOCK;
}

struct flock WholeFile(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;  // to the end, however far the file grows
    return range;
}

// 0, or the error of the fcntl call.
int RecordLockCall(int fd, int command, struct flock* range) {
    return RetryOnInterrupt([&] { return fcntl(fd, command, range); }) == 0 ? 0 : errno;
}

bool OpenForWriting(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// False when another holder has a flock of either kind.
bool TakeFlock(int fd) {
    if (RetryOnInterrupt([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        return !MeansHeldElsewhere(errno);
    }
    return true;
}

// True when a record lock of either kind, classic or OFD, is held elsewhere
// on any part of the file. A write lock conflicts with every other lock, so
// asking whether one could be set finds shared holders too.
bool RecordLockedElsewhere(int fd) {
    struct flock probe = WholeFile(F_WRLCK);
    int error = RecordLockCall(fd, F_OFD_GETLK, &probe);
    if (error == EINVAL) {
        // A kernel older than OFD locks: the classic query sees the classic
        // locks, which are all there can be.
        probe = WholeFile(F_WRLCK);
        error = RecordLockCall(fd, F_GETLK, &probe);
    }
    return error == 0 && probe.l_type != F_UNLCK;
}

// False when another holder's record lock conflicts with ours.
bool TakeRecordLock(int fd) {
    const bool writer = OpenForWriting(fd);
    if (!writer && RecordLockedElsewhere(fd)) {
        return false;  // a shared lock alone would not see other shared ones
    }
    struct flock range = WholeFile(writer ? F_WRLCK : F_RDLCK);
    const int error = RecordLockCall(fd, F_OFD_SETLK, &range);
    if (error == EINVAL && writer) {
        // No OFD locks: at least refuse a file a classic lock holds.
        return !RecordLockedElsewhere(fd);
    }
    return error == 0 || !MeansHeldElsewhere(error);
}

}  // namespace

bool LockForSoleUse(int fd) {
    return TakeFlock(fd) && TakeRecordLock(fd);
}

bool LockForSoleUseBesideQemu(int fd) {
    return TakeFlock(fd) && !RecordLockedElsewhere(fd);
}

}  // namespace platform
