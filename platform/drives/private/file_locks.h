// SPDX-License-Identifier: GPL-3.0-or-later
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

// The claim for a file that a QEMU helper of ours is about to open and lock
// byte by byte, as QEMU locks its images: the exclusive flock alone, which
// QEMU's own locks do not see. False when a flock is held elsewhere, or a
// record lock of either kind lies anywhere on the file. The helper's locks,
// once taken, keep out the programs that use record locks.
bool LockForSoleUseBesideQemu(int fd);

}  // namespace platform
