// SPDX-License-Identifier: GPL-3.0-or-later
// Letting go of the disk images for good, keeping a few of their files in
// memory for the reads that come after.
#include "drive_release.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fat/ascii_case.h"
#include "platform/dos_path.h"
#include "platform/exceptions.h"

namespace platform {

using fat::AsciiUpper;

namespace drives {
namespace {

namespace fs = std::filesystem;

// A settings file or a tune is far smaller; a file larger than this is not
// worth the memory and is given up.
constexpr std::int64_t kMaxKeptFileBytes = std::int64_t{16} << 20;

// A path below an image's root as the kept files are looked up: found
// without regard to case, as on the drive itself.
std::string KeyOf(const Components& file) {
    std::string key;
    for (const std::string& part : file) {
        key += AsciiUpper(part) + '\\';
    }
    return key;
}

// Everything the release leaves: whether it happened, and the files kept,
// by image file and then by path below the root.
struct ReleaseState {
    std::mutex mutex;
    bool released = false;
    std::map<std::string, std::map<std::string, std::shared_ptr<const std::string>>> kept;
};

ReleaseState& State() {
    static ReleaseState state;
    return state;
}

class KeptFile final : public ReadableFile {
public:
    explicit KeptFile(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

    std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_->size()); }

    void ReadAt(std::int64_t offset, void* buffer, std::int64_t count) override {
        if (offset < 0 || count < 0 || offset > Size() || count > Size() - offset) {
            throw EReadError();
        }
        bytes_->copy(static_cast<char*>(buffer), static_cast<std::size_t>(count),
                     static_cast<std::size_t>(offset));
    }

private:
    std::shared_ptr<const std::string> bytes_;
};

// An image after the release: its kept files can be read; nothing can be
// listed or written, and every other file is missing.
class ReleasedImageDrive final : public Drive {
public:
    explicit ReleasedImageDrive(std::map<std::string, std::shared_ptr<const std::string>> kept)
        : kept_(std::move(kept)) {}

    std::unique_ptr<FolderListing> List(const Components& /*folder*/) override { return nullptr; }

    bool IsFolder(const Components& folder) override {
        // The folders that lead to a kept file, so that a start folder that
        // holds one is still there.
        if (folder.empty()) {
            return true;
        }
        const std::string prefix = KeyOf(folder);
        for (auto it = kept_.lower_bound(prefix);
             it != kept_.end() && it->first.starts_with(prefix); ++it) {
            if (it->first.size() > prefix.size()) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<ReadableFile> OpenRead(const Components& file, ReadSharing /*sharing*/,
                                           OpenFailure* failure) override {
        const auto found = kept_.find(KeyOf(file));
        if (found == kept_.end()) {
            *failure = OpenFailure::kNotFound;
            return nullptr;
        }
        return std::make_unique<KeptFile>(found->second);
    }

    std::unique_ptr<Replacement> CreateReplacing(const Components& /*file*/) override {
        return nullptr;
    }

    std::optional<fs::path> HostPath(const Components& /*file*/) override { return std::nullopt; }

private:
    std::map<std::string, std::shared_ptr<const std::string>> kept_;
};

// The whole file, or nothing when it is on no image, cannot be read or is
// too large to keep.
struct KeptCopy {
    std::string image;
    std::string key;
    std::shared_ptr<const std::string> bytes;
};

std::optional<KeptCopy> ReadWhole(const std::string& dos_path) try {
    const auto path = ResolveDrivePath(dos_path);
    if (!path) {
        return std::nullopt;
    }
    const auto image = ImageOfDrive(*path->drive);
    if (!image) {
        return std::nullopt;  // a host folder stays as it is
    }
    OpenFailure failure = OpenFailure::kNotFound;
    const auto file = path->drive->OpenRead(path->components, ReadSharing::kShared, &failure);
    if (!file) {
        return std::nullopt;
    }
    try {
        const std::int64_t size_bytes = file->Size();
        if (size_bytes < 0 || size_bytes > kMaxKeptFileBytes) {
            return std::nullopt;
        }
        std::string bytes(static_cast<std::size_t>(size_bytes), '\0');
        file->ReadAt(0, bytes.data(), size_bytes);
        return KeptCopy{image->string(), KeyOf(path->components),
                        std::make_shared<const std::string>(std::move(bytes))};
    } catch (const EReadError&) {
        return std::nullopt;
    }
} catch (const std::exception&) {
    // Out of memory on the way: the file is given up, never the release.
    return std::nullopt;
}

}  // namespace

bool DrivesReleased() {
    ReleaseState& state = State();
    const std::lock_guard lock(state.mutex);
    return state.released;
}

std::shared_ptr<Drive> MakeReleasedImageDrive(const fs::path& image_path) {
    ReleaseState& state = State();
    const std::lock_guard lock(state.mutex);
    const auto found = state.kept.find(image_path.string());
    return std::make_shared<ReleasedImageDrive>(
        found != state.kept.end() ? found->second
                                  : std::map<std::string, std::shared_ptr<const std::string>>{});
}

void UndoReleaseDrives() {
    ReleaseState& state = State();
    const std::lock_guard lock(state.mutex);
    state.released = false;
    state.kept.clear();
}

}  // namespace drives

void ReleaseDrives(const std::vector<std::string>& kept_files) noexcept {
    drives::ReleaseState& state = drives::State();
    if (!drives::DrivesReleased()) {
        for (const std::string& dos_path : kept_files) {
            auto file = drives::ReadWhole(dos_path);
            if (!file) {
                continue;
            }
            const std::lock_guard lock(state.mutex);
            try {
                state.kept[file->image][file->key] = std::move(file->bytes);
            } catch (const std::bad_alloc&) {
                // Kept as far as memory went; the rest is given up.
            }
        }
    }
    {
        const std::lock_guard lock(state.mutex);
        state.released = true;
    }
    drives::DropImageDrives();
}

}  // namespace platform
