// SPDX-License-Identifier: GPL-3.0-or-later
// File streams over files named by DOS paths, on whatever the drive is.
//
// The modes below are described for a drive that is a host folder. On a
// drive inside a disk image: files carry no locks of their own, so a read
// is always shared; a replacement is written by the FAT volume in its
// crash-safe order (new clusters, then the one directory entry, then the old
// clusters freed) at Commit, which then also takes the bytes CopyFrom named
// (the source stream must stay open until then); creation fails when an
// emulator holds the image (QEMU's image locks, or another process of the
// user with it open), when the image file is read-only, and Commit fails
// with EFCreateError when a new file finds no free entry in its folder, with
// EWriteError when the volume has no room or the image cannot be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class FileMode {
    // An existing regular file, read access, not shared: opening fails when
    // another stream or program holds an advisory lock of any kind on it
    // (flock, a POSIX record lock from fcntl or lockf, an open file
    // description lock), and the stream holds an exclusive flock and a shared
    // record lock, so a second opener or a writer that locks fails as if
    // locked. A directory, a device or a FIFO fails to open.
    OpenReadExclusive,
    // Replaces the file whole, never in place: the bytes go to a temporary
    // file in the same folder that `Commit` flushes to disk and renames over
    // the target; a stream released without `Commit` leaves the old file as
    // it was and removes the temporary one. The temporary file is anonymous
    // where the file system allows (a killed process then leaves nothing);
    // elsewhere it is a hidden ".<name>.tessary-XXXXXXXX" beside the target,
    // and a later successful replacement removes any such leftover that no
    // running stream holds.
    //
    // Symbolic links in the last component are followed, so the file they
    // end at is the one replaced and the links stay; a link whose target is
    // missing creates that target (in its folder, which must exist).
    //
    // Creation fails when the path is on an unmapped drive or its folder is
    // missing or cannot take a new file, and when the existing target is not
    // a regular file, is locked by another stream or program (a lock of any
    // kind, as above; the stream then holds exclusive ones), cannot be opened for
    // writing, or is read-only: a file with no write permission bit at all
    // counts as read-only even for a user the kernel would let write it
    // (root), as the read-only attribute binds everyone on Windows. The new
    // file takes the old one's permission bits, and its owner where the
    // process may give it.
    CreateReplacing,
};

// Whether a CreateReplacing stream could be made on a file now, and if not,
// why: the open and lock it would take, made and released without writing.
// Inside a disk image no lock an emulator looks for (QEMU's) is taken, and
// no helper opens the image for writing: a check never keeps an emulator
// out.
enum class ReplaceCheck {
    kReplaceable,
    kNoHostFile,         // an unmapped drive, a path that names no file, a loop of links
    kFolderMissing,      // the folder it would be in does not exist
    kNotARegularFile,    // a directory, a device, a FIFO
    kReadOnly,           // no write permission bit
    kNotWritable,        // the system refuses to open it for writing
    kLocked,             // another stream (another program) holds it
    kFolderNotWritable,  // no new file can be made beside it (permissions, read-only mount)
    kImageRefuses,       // inside a disk image that will not take it now (read-only, held by
                         // a running emulator or another program, damaged); the reason goes
                         // to standard error
    kFolderFull,         // inside a disk image: no room for a new entry in its folder (a full
                         // FAT12/16 root folder, which cannot grow)
    kNoRoom,             // inside a disk image: the new contents do not fit in its free space
};

class TFileStream {
public:
    // Throws EFOpenError / EFCreateError with `file_name` as given.
    TFileStream(const std::string& file_name, FileMode mode);
    ~TFileStream();
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    // The checks of a CreateReplacing stream on `file_name`, without the
    // stream: nothing is created or written. Inside a disk image, with
    // `size_bytes`, also every check its Commit makes before it writes (the
    // free space, the room in the folder, the whole FAT), after the repair
    // of an interrupted replacement that Commit would make first. Room on a
    // host folder's disk is not judged.
    static ReplaceCheck CheckReplacing(const std::string& file_name,
                                       std::optional<std::int64_t> size_bytes = std::nullopt);

    // When the drive of `file_name` is a disk image in which a replacement
    // was cut off (a crash, a kill, a power cut) and the next one finishes
    // or undoes it before it writes: a sentence that says so. Else nothing.
    static std::optional<std::string> InterruptedReplacement(const std::string& file_name);

    std::int64_t Size() const;

    // Reads or writes exactly `count` bytes, else EReadError / EWriteError.
    void ReadBuffer(void* buffer, std::int64_t count);
    void WriteBuffer(const void* buffer, std::int64_t count);

    // Copies `count` bytes from the source's start to this stream's position,
    // with the kernel's copy calls where the file systems allow and a fixed
    // buffer elsewhere. Throws EReadError when the source yields fewer,
    // EWriteError when fewer can be written (disk full, a file size limit).
    void CopyFrom(TFileStream& source, std::int64_t count);

    // Create mode only (nothing in read mode): flushes the new contents to
    // disk and puts them in place of the target in one step. Throws
    // EWriteError when that fails, the target then unchanged (EFCreateError
    // and EReadError inside a disk image, as said at the top). Writing after
    // Commit fails with EWriteError.
    void Commit();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace platform
