// SPDX-License-Identifier: GPL-3.0-or-later
// The drive layer: every file the program reads or writes is reached through
// a Drive, whatever holds it (a host folder, a FAT volume inside a disk image
// file). A DOS path is first taken apart lexically into a drive and the
// components below its root (ResolveDrivePath); the drive then finds the
// components without regard to case, as Windows does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_stream.h"

namespace platform::drives {

// Components of a path below a drive's root, "." and ".." already taken.
using Components = std::vector<std::string>;

// Why an open failed, in the terms its callers report.
enum class OpenFailure {
    kNotFound,    // missing, or on a drive that is unavailable
    kDirectory,   // a folder
    kNotRegular,  // a device, a FIFO, a socket
    kLocked,      // held by another program
    kDenied,      // no permission, or any other failure
};

struct FolderEntry {
    std::string name;  // the long name, as reported to callers
    bool is_directory = false;
    bool is_hidden = false;
};

// One pass over a folder, in the drive's own order.
class FolderListing {
public:
    virtual ~FolderListing() = default;
    // The next entry ("." and ".." never), or false at the end.
    virtual bool Next(FolderEntry& entry) = 0;
    // The 8.3 short name of the entry Next gave last, in upper case; the
    // name itself when that is already a valid 8.3 name.
    virtual std::string ShortName() = 0;
};

// A file open for reading.
class ReadableFile {
public:
    virtual ~ReadableFile() = default;
    // Throws EReadError when the size cannot be had.
    virtual std::int64_t Size() const = 0;
    // Exactly `count` bytes from `offset`, else EReadError.
    virtual void ReadAt(std::int64_t offset, void* buffer, std::int64_t count) = 0;
    // The host descriptor behind the file, for the kernel's copy calls; -1
    // when the bytes live inside an image.
    virtual int HostFd() const { return -1; }
};

// A file being replaced whole: nothing of it shows until Commit succeeds,
// and an object released without Commit leaves the old file as it was.
class Replacement {
public:
    virtual ~Replacement() = default;
    // Appends; EWriteError when it cannot.
    virtual void Write(const void* buffer, std::int64_t count) = 0;
    // Appends `count` bytes from the start of `source`: EReadError when the
    // source yields fewer, EWriteError when fewer can be written. A drive may
    // take the bytes only at Commit; it keeps the source open until then.
    virtual void CopyFrom(const std::shared_ptr<ReadableFile>& source, std::int64_t count);
    // Puts the new contents in place; EWriteError and the old file unchanged
    // when that fails. Writing after Commit fails with EWriteError.
    virtual void Commit() = 0;
};

enum class ReadSharing {
    kExclusive,  // not shared: fails when another program holds the file locked
    kShared,     // read alongside anyone
};

class Drive {
public:
    virtual ~Drive() = default;
    // Nothing when the folder cannot be listed.
    virtual std::unique_ptr<FolderListing> List(const Components& folder) = 0;
    virtual bool IsFolder(const Components& folder) = 0;
    virtual std::unique_ptr<ReadableFile> OpenRead(const Components& file, ReadSharing sharing,
                                                   OpenFailure* failure) = 0;
    // Nothing when the file cannot be replaced (a missing folder, a read-only
    // or locked target, no room for a new entry, an unavailable drive).
    virtual std::unique_ptr<Replacement> CreateReplacing(const Components& file) = 0;
    // The host path of a file on a host-folder drive, found without regard
    // to case; nothing on a drive inside an image.
    virtual std::optional<std::filesystem::path> HostPath(const Components& file) = 0;
    // Inside an image: every check CreateReplacing and (with a size) Commit
    // make before they write, nothing written. Nothing on a host drive,
    // whose files are checked through their host paths.
    virtual std::optional<ReplaceCheck> CheckReplacing(const Components& /*file*/,
                                                       std::optional<std::int64_t> /*size_bytes*/) {
        return std::nullopt;
    }
    // Inside an image: a sentence when a replacement was cut off there.
    virtual std::optional<std::string> InterruptedReplacement() { return std::nullopt; }
};

// A host folder as a drive.
std::shared_ptr<Drive> MakeHostDrive(std::filesystem::path root);

// The FAT volume inside a disk image file as a drive, or nothing when the
// image is refused (its format, its layout, a damaged volume); the reason is
// then on standard error, once per image and process.
std::shared_ptr<Drive> MakeImageDrive(const std::filesystem::path& image_path);

struct DrivePath {
    std::shared_ptr<Drive> drive;
    Components components;
    // Set when the path had no drive letter and the program's current
    // directory is the host working directory: the number of leading
    // components that name that directory, still all present.
    std::optional<std::size_t> working_dir_components;
};

// The drive of a letter (either case) as mapped now, or nothing when the
// letter is unmapped.
std::shared_ptr<Drive> MountDrive(char drive_letter);

// A DOS path taken apart, or nothing when it is on an unmapped drive or
// names no file (a UNC path, an empty text, a NUL byte).
std::optional<DrivePath> ResolveDrivePath(std::string_view dos_path);

}  // namespace platform::drives
