// Advisory locks on an open file, of every kind Linux programs use to say
// "this file is mine": flock (BSD locks; most Linux tools), POSIX record
// locks (fcntl F_SETLK and lockf; Wine maps Windows file locks onto these)
// and open file description locks (F_OFD_SETLK; QEMU guards disk images with
// them). Only locks held through the same open file description are ours;
// any other holder counts, in this process or another.
#pragma once

namespace platform {

// Claims the file for this descriptor alone. False when a lock of any of
// these kinds, shared or exclusive, on any part of the file is held
// elsewhere. Otherwise takes an exclusive flock and a record lock over the
// whole file, so that a cooperating program of any kind finds it taken: an
// exclusive record lock when `fd` is open for writing; a shared one when it
// is open only for reading (the kernel grants a write lock only to a
// writer), which still keeps every writer out. Both locks belong to the open
// file description and go when its last descriptor closes; there is nothing
// to release.
//
// A kind of lock the file system does not offer is left out rather than
// failing the claim: a file that cannot be locked is used as it is.
bool LockForSoleUse(int fd);

}  // namespace platform
