// SPDX-License-Identifier: GPL-3.0-or-later
// A host folder as a drive: names are found without regard to case, the
// folder's own order is the listing order, and short names are made up the
// way Windows 95 makes them (short_name.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "drive.h"
#include "fat/ascii_case.h"
#include "fat/short_name.h"
#include "host_files.h"
#include "platform/exceptions.h"

namespace platform::drives {

using fat::AsciiUpper;
using fat::EqualsIgnoringCase;
using fat::IsValidShortName;
using fat::ShortNameGenerator;
namespace {

namespace fs = std::filesystem;

// The spelling under which `name` exists in `dir`: `name` itself when it
// exists as given, else the byte-wise smallest entry equal to it without
// regard to case, so the choice never depends on directory order.
std::optional<std::string> FindEntry(const fs::path& dir, const std::string& name) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(dir / name, error))) {
        return name;
    }
    std::optional<std::string> best;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::string entry = it->path().filename().string();
        if (EqualsIgnoringCase(entry, name) && (!best || entry < *best)) {
            best = std::move(entry);
        }
    }
    return best;
}

bool IsDotEntry(std::string_view name) {
    return name == "." || name == "..";
}

class HostFolderListing final : public FolderListing {
public:
    explicit HostFolderListing(DIR* directory) : directory_(directory) {}
    ~HostFolderListing() override { closedir(directory_); }
    HostFolderListing(const HostFolderListing&) = delete;
    HostFolderListing& operator=(const HostFolderListing&) = delete;

    bool Next(FolderEntry& entry) override {
        while (const dirent* found = readdir(directory_)) {
            const std::string_view name(found->d_name);
            if (IsDotEntry(name)) {
                continue;
            }
            entry.name = name;
            entry.is_directory = IsDirectory(*found);
            entry.is_hidden = name.front() == '.';
            // Every long name takes its tail now, in listing order, whether
            // or not anyone asks for it: a later name's tail depends on it.
            if (IsValidShortName(name)) {
                short_name_ = AsciiUpper(name);
            } else {
                short_name_ = Generator().Next(name);
            }
            return true;
        }
        return false;
    }

    std::string ShortName() override { return short_name_; }

private:
    bool IsDirectory(const dirent& entry) const {
        if (entry.d_type != DT_UNKNOWN) {
            return entry.d_type == DT_DIR;
        }
        // Only file systems that do not fill in the type cost a stat call.
        struct stat status {};
        return fstatat(dirfd(directory_), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(status.st_mode);
    }

    // Made at the first long name: only then is the folder read once more
    // for the short names with a tail that it already holds.
    ShortNameGenerator& Generator() {
        if (!generator_) {
            std::set<std::string> taken;
            const int listing_fd =
                openat(dirfd(directory_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* again = listing_fd < 0 ? nullptr : fdopendir(listing_fd);
            if (again == nullptr && listing_fd >= 0) {
                close(listing_fd);
            }
            while (again != nullptr) {
                const dirent* found = readdir(again);
                if (found == nullptr) {
                    closedir(again);
                    break;
                }
                const std::string_view name(found->d_name);
                if (name.find('~') != std::string_view::npos && IsValidShortName(name)) {
                    taken.insert(AsciiUpper(name));
                }
            }
            generator_.emplace(std::move(taken));
        }
        return *generator_;
    }

    DIR* directory_;
    std::optional<ShortNameGenerator> generator_;
    std::string short_name_;
};

class HostDrive final : public Drive {
public:
    explicit HostDrive(fs::path root) : root_(std::move(root)) {}

    std::unique_ptr<FolderListing> List(const Components& folder) override {
        const auto path = HostPath(folder);
        DIR* directory = path ? opendir(path->c_str()) : nullptr;
        if (directory == nullptr) {
            return nullptr;
        }
        return std::make_unique<HostFolderListing>(directory);
    }

    bool IsFolder(const Components& folder) override {
        const auto path = HostPath(folder);
        struct stat status {};
        return path && stat(path->c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }

    std::unique_ptr<ReadableFile> OpenRead(const Components& file, ReadSharing sharing,
                                           OpenFailure* failure) override {
        const auto path = HostPath(file);
        if (!path) {
            *failure = OpenFailure::kNotFound;
            return nullptr;
        }
        return OpenHostFile(*path, sharing, failure);
    }

    std::unique_ptr<Replacement> CreateReplacing(const Components& file) override {
        const auto path = HostPath(file);
        if (!path) {
            return nullptr;
        }
        return CreateHostReplacement(*path);
    }

    std::optional<fs::path> HostPath(const Components& file) override {
        fs::path host = root_;
        bool exists = true;
        for (const std::string& part : file) {
            if (exists) {
                if (auto found = FindEntry(host, part)) {
                    host /= *found;
                    continue;
                }
                exists = false;  // a new name keeps the spelling given, as do all below it
            }
            host /= part;
        }
        return host;
    }

private:
    fs::path root_;
};

}  // namespace

std::shared_ptr<Drive> MakeHostDrive(std::filesystem::path root) {
    return std::make_shared<HostDrive>(std::move(root));
}

void Replacement::CopyFrom(const std::shared_ptr<ReadableFile>& source, std::int64_t count) {
    if (count < 0) {
        throw EReadError();
    }
    constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;
    std::string buffer(static_cast<std::size_t>(std::min(count, kChunkBytes)), '\0');
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t chunk = std::min(count - done, kChunkBytes);
        source->ReadAt(done, buffer.data(), chunk);
        Write(buffer.data(), chunk);
        done += chunk;
    }
}

}  // namespace platform::drives
