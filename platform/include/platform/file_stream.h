// File streams over host files named by DOS paths.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class FileMode {
    // An existing regular file, read access, not shared: the stream holds an
    // exclusive advisory lock, so a second opener fails as if locked.
    OpenReadExclusive,
    // Replaces the file whole, never in place: the bytes go to a temporary
    // file in the same folder that `Commit` flushes to disk and renames over
    // the target; a stream released without `Commit` leaves the old file as
    // it was and removes the temporary one. A symbolic link is followed, so
    // the file it points to is the one replaced.
    CreateReplacing,
};

class TFileStream {
public:
    // Throws EFOpenError / EFCreateError with `file_name` as given.
    TFileStream(const std::string& file_name, FileMode mode);
    ~TFileStream();
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    std::int64_t Size() const;

    // Reads or writes exactly `count` bytes, else EReadError / EWriteError.
    void ReadBuffer(void* buffer, std::int64_t count);
    void WriteBuffer(const void* buffer, std::int64_t count);

    // Copies `count` bytes from the source's start to this stream's position,
    // with the kernel's copy calls where the file systems allow. Throws
    // EReadError when the source yields fewer, EWriteError when fewer can be
    // written.
    void CopyFrom(TFileStream& source, std::int64_t count);

    // Create mode only: flushes the new contents to disk and puts them in
    // place of the target. Throws EWriteError when that fails.
    void Commit();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace platform
