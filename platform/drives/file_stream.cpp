// SPDX-License-Identifier: GPL-3.0-or-later
// The file stream's facade: a DOS path resolved to its drive, and the
// drive's readable file or replacement behind the stream's calls.
#include "platform/file_stream.h"

#include <memory>
#include <string>

#include "drive.h"
#include "host_files.h"
#include "platform/exceptions.h"

namespace platform {

struct TFileStream::Impl {
    FileMode mode = FileMode::OpenReadExclusive;
    std::string file_name;
    std::shared_ptr<drives::ReadableFile> file;        // read mode
    std::int64_t position = 0;                         // read mode: where ReadBuffer goes on
    std::unique_ptr<drives::Replacement> replacement;  // create mode
    std::int64_t written_bytes = 0;                    // create mode
};

TFileStream::TFileStream(const std::string& file_name, FileMode mode) {
    auto impl = std::make_unique<Impl>();
    impl->mode = mode;
    impl->file_name = file_name;
    const auto path = drives::ResolveDrivePath(file_name);
    if (mode == FileMode::OpenReadExclusive) {
        drives::OpenFailure failure = drives::OpenFailure::kNotFound;
        if (path) {
            impl->file =
                path->drive->OpenRead(path->components, drives::ReadSharing::kExclusive, &failure);
        }
        if (!impl->file) {
            throw EFOpenError(file_name);
        }
    } else {
        if (path) {
            impl->replacement = path->drive->CreateReplacing(path->components);
        }
        if (!impl->replacement) {
            throw EFCreateError(file_name);
        }
    }
    impl_ = impl.release();
}

ReplaceCheck TFileStream::CheckReplacing(const std::string& file_name,
                                         std::optional<std::int64_t> size_bytes) {
    const auto path = drives::ResolveDrivePath(file_name);
    if (!path) {
        return ReplaceCheck::kNoHostFile;
    }
    if (const auto inside = path->drive->CheckReplacing(path->components, size_bytes)) {
        return *inside;
    }
    const auto host_path = path->drive->HostPath(path->components);
    if (!host_path) {
        return ReplaceCheck::kNoHostFile;
    }
    return drives::CheckHostReplacement(*host_path);
}

std::optional<std::string> TFileStream::InterruptedReplacement(const std::string& file_name) {
    const auto path = drives::ResolveDrivePath(file_name);
    return path ? path->drive->InterruptedReplacement() : std::nullopt;
}

TFileStream::~TFileStream() {
    delete impl_;
}

std::int64_t TFileStream::Size() const {
    return impl_->file ? impl_->file->Size() : impl_->written_bytes;
}

void TFileStream::ReadBuffer(void* buffer, std::int64_t count) {
    if (count < 0 || !impl_->file) {
        throw EReadError();
    }
    impl_->file->ReadAt(impl_->position, buffer, count);
    impl_->position += count;
}

void TFileStream::WriteBuffer(const void* buffer, std::int64_t count) {
    if (count < 0 || !impl_->replacement) {
        throw EWriteError();
    }
    impl_->replacement->Write(buffer, count);
    impl_->written_bytes += count;
}

void TFileStream::CopyFrom(TFileStream& source, std::int64_t count) {
    if (count < 0 || !source.impl_->file) {
        throw EReadError();
    }
    if (!impl_->replacement) {
        throw EWriteError();
    }
    impl_->replacement->CopyFrom(source.impl_->file, count);
    impl_->written_bytes += count;
    source.impl_->position = count;
}

void TFileStream::Commit() {
    if (!impl_->replacement) {
        return;
    }
    try {
        impl_->replacement->Commit();
    } catch (const EFCreateError&) {
        // A drive that learns only now that the file cannot be made (a full
        // root folder in an image) says so in the stream's own terms.
        throw EFCreateError(impl_->file_name);
    }
}

}  // namespace platform
