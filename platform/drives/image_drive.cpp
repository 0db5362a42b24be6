// The FAT volume inside a disk image file as a drive: reads go through a
// read-only opening of the image; a replacement opens it for writing only
// while no emulator holds it, holds QEMU's locks until it is released, and
// hands the whole new file to the volume at Commit, which writes it in its
// crash-safe order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "disk_image.h"
#include "drive.h"
#include "fat_volume.h"
#include "file_locks.h"
#include "image_guard.h"
#include "platform/exceptions.h"

namespace platform::drives {
namespace {

namespace fs = std::filesystem;
using fat::ImageError;

// Says something about an image on standard error, once per process for
// each distinct text, as the same refusal would otherwise repeat for every
// path on the drive.
void ReportOnce(const std::string& message) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    const std::lock_guard lock(mutex);
    if (reported.insert(message).second) {
        std::cerr << "tessary: " << message << '\n';
    }
}

std::pair<fat::DirPath, std::string> SplitLast(const Components& path) {
    fat::DirPath folder(path.begin(), path.end() - 1);
    return {std::move(folder), path.back()};
}

class ImageListing final : public FolderListing {
public:
    explicit ImageListing(std::vector<fat::DirEntry> entries) : entries_(std::move(entries)) {}

    bool Next(FolderEntry& entry) override {
        while (next_ < entries_.size()) {
            const fat::DirEntry& found = entries_[next_++];
            if (found.short_name == "." || found.short_name == "..") {
                continue;
            }
            entry.name = found.name();
            entry.is_directory = found.is_directory();
            entry.is_hidden = (found.attributes & fat::kAttrHidden) != 0;
            short_name_ = found.short_name;
            return true;
        }
        return false;
    }

    std::string ShortName() override { return short_name_; }

private:
    std::vector<fat::DirEntry> entries_;
    std::size_t next_ = 0;
    std::string short_name_;
};

class ImageReadFile final : public ReadableFile {
public:
    ImageReadFile(std::shared_ptr<fat::DiskImage> image, fat::FatFileReader reader)
        : image_(std::move(image)), reader_(reader) {}

    std::int64_t Size() const override { return reader_.size_bytes(); }

    void ReadAt(std::int64_t offset, void* buffer, std::int64_t count) override {
        if (offset < 0 || count < 0 || offset + count > Size()) {
            throw EReadError();
        }
        try {
            reader_.Seek(static_cast<std::uint32_t>(offset));
            auto* bytes = static_cast<std::byte*>(buffer);
            auto remaining = static_cast<std::size_t>(count);
            while (remaining > 0) {
                const std::size_t got = reader_.Read(std::span(bytes, remaining));
                if (got == 0) {
                    throw EReadError();
                }
                bytes += got;
                remaining -= got;
            }
        } catch (const ImageError&) {
            throw EReadError();
        }
    }

private:
    std::shared_ptr<fat::DiskImage> image_;  // keeps the volume the reader walks
    fat::FatFileReader reader_;
};

class ImageReplacement final : public Replacement {
public:
    ImageReplacement(fs::path image_path, int lock_fd, QemuLockLook lock_look,
                     std::unique_ptr<fat::DiskImage> image, fat::DirPath folder, std::string name)
        : image_path_(std::move(image_path)),
          lock_fd_(lock_fd),
          lock_look_(lock_look),
          image_(std::move(image)),
          folder_(std::move(folder)),
          name_(std::move(name)) {}
    ~ImageReplacement() override { close(lock_fd_); }
    ImageReplacement(const ImageReplacement&) = delete;
    ImageReplacement& operator=(const ImageReplacement&) = delete;

    void Write(const void* buffer, std::int64_t count) override {
        if (count < 0 || committed_) {
            throw EWriteError();
        }
        const auto* bytes = static_cast<const std::byte*>(buffer);
        pieces_.emplace_back(std::vector<std::byte>(bytes, bytes + count));
        size_bytes_ += static_cast<std::uint64_t>(count);
    }

    void CopyFrom(const std::shared_ptr<ReadableFile>& source, std::int64_t count) override {
        if (count < 0) {
            throw EReadError();
        }
        if (committed_) {
            throw EWriteError();
        }
        if (count > source->Size()) {
            throw EReadError();
        }
        // Taken at Commit, straight from the source into the image: the new
        // contents never pass through memory whole.
        pieces_.emplace_back(SourcePiece{source, count});
        size_bytes_ += static_cast<std::uint64_t>(count);
    }

    void Commit() override {
        if (committed_) {
            return;
        }
        // An emulator that locks nothing may have started since the stream
        // was made.
        if (auto reason = ImageBusyReason(lock_fd_, image_path_, lock_look_)) {
            ReportOnce(*reason);
            throw EWriteError();
        }
        std::size_t piece = 0;
        std::int64_t piece_offset = 0;
        const fat::ByteSource source = [&](std::span<std::byte> buffer) -> std::size_t {
            while (piece < pieces_.size()) {
                const std::int64_t piece_size = SizeOf(pieces_[piece]);
                if (piece_offset == piece_size) {
                    ++piece;
                    piece_offset = 0;
                    continue;
                }
                const auto count = static_cast<std::size_t>(std::min<std::int64_t>(
                    piece_size - piece_offset, static_cast<std::int64_t>(buffer.size())));
                if (const auto* bytes = std::get_if<std::vector<std::byte>>(&pieces_[piece])) {
                    std::copy_n(bytes->begin() + piece_offset, count, buffer.begin());
                } else {
                    std::get<SourcePiece>(pieces_[piece])
                        .source->ReadAt(piece_offset, buffer.data(),
                                        static_cast<std::int64_t>(count));
                }
                piece_offset += static_cast<std::int64_t>(count);
                return count;
            }
            return 0;
        };
        try {
            image_->volume().ReplaceFile(folder_, name_, size_bytes_, source);
        } catch (const ImageError& error) {
            switch (error.reason()) {
                case ImageError::Reason::kSourceFailed:
                    throw EReadError();
                case ImageError::Reason::kDirectoryFull:
                case ImageError::Reason::kInvalidName:
                case ImageError::Reason::kAccessDenied:
                case ImageError::Reason::kIsADirectory:
                case ImageError::Reason::kNotFound:
                case ImageError::Reason::kNotADirectory:
                    throw EFCreateError("");
                case ImageError::Reason::kCorrupt:
                    ReportOnce(error.what());
                    throw EWriteError();
                default:
                    throw EWriteError();
            }
        }
        committed_ = true;
    }

private:
    struct SourcePiece {
        std::shared_ptr<ReadableFile> source;
        std::int64_t count;
    };
    using Piece = std::variant<std::vector<std::byte>, SourcePiece>;

    static std::int64_t SizeOf(const Piece& piece) {
        if (const auto* bytes = std::get_if<std::vector<std::byte>>(&piece)) {
            return static_cast<std::int64_t>(bytes->size());
        }
        return std::get<SourcePiece>(piece).count;
    }

    fs::path image_path_;
    int lock_fd_;  // holds our claim (and QEMU's locks, unless our qemu-nbd holds them)
    QemuLockLook lock_look_;
    std::unique_ptr<fat::DiskImage> image_;  // goes first: its qemu-nbd ends before the claim
    fat::DirPath folder_;
    std::string name_;
    std::vector<Piece> pieces_;
    std::uint64_t size_bytes_ = 0;
    bool committed_ = false;
};

class ImageDrive final : public Drive {
public:
    ImageDrive(fs::path path, std::shared_ptr<fat::DiskImage> image)
        : path_(std::move(path)), image_(std::move(image)) {}

    std::unique_ptr<FolderListing> List(const Components& folder) override {
        try {
            return std::make_unique<ImageListing>(image_->volume().List(folder));
        } catch (const ImageError&) {
            return nullptr;
        }
    }

    bool IsFolder(const Components& folder) override {
        if (folder.empty()) {
            return true;
        }
        const auto [parent, name] = SplitLast(folder);
        try {
            const auto entry = image_->volume().Find(parent, name);
            return entry && entry->is_directory();
        } catch (const ImageError&) {
            return false;
        }
    }

    std::unique_ptr<ReadableFile> OpenRead(const Components& file, ReadSharing /*sharing*/,
                                           OpenFailure* failure) override {
        // Files inside an image carry no locks of their own: every opening
        // is shared.
        *failure = OpenFailure::kNotFound;
        if (file.empty()) {
            *failure = OpenFailure::kDirectory;
            return nullptr;
        }
        const auto [parent, name] = SplitLast(file);
        try {
            const auto entry = image_->volume().Find(parent, name);
            if (!entry) {
                return nullptr;
            }
            if (entry->is_directory()) {
                *failure = OpenFailure::kDirectory;
                return nullptr;
            }
            return std::make_unique<ImageReadFile>(image_, image_->volume().OpenFile(parent, name));
        } catch (const ImageError&) {
            *failure = OpenFailure::kDenied;
            return nullptr;
        }
    }

    std::unique_ptr<Replacement> CreateReplacing(const Components& file) override {
        if (file.empty()) {
            return nullptr;
        }
        auto [parent, name] = SplitLast(file);
        // An existing file must be one Windows would let us replace, and a
        // new one needs its folder; told now, as the host drive tells it.
        try {
            if (const auto entry = image_->volume().Find(parent, name)) {
                if (entry->is_directory() || (entry->attributes & fat::kAttrReadOnly) != 0) {
                    return nullptr;
                }
            } else if (!IsFolder(parent)) {
                return nullptr;
            }
        } catch (const ImageError&) {
            return nullptr;
        }

        const int lock_fd = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (lock_fd < 0) {
            ReportOnce(path_.string() +
                       " cannot be opened for writing: " + std::string(std::strerror(errno)));
            return nullptr;
        }
        // An image without any write bit is read-only, whoever we are, as a
        // host file without one is.
        struct stat status {};
        if (fstat(lock_fd, &status) != 0 || (status.st_mode & 0222) == 0) {
            ReportOnce(path_.string() + " is read-only; not writing it");
            close(lock_fd);
            return nullptr;
        }
        const bool through_qemu = image_->format().ServedByQemu();
        if (auto reason = through_qemu ? ClaimBeforeQemu(lock_fd) : ClaimAndLock(lock_fd)) {
            ReportOnce(*reason);
            close(lock_fd);
            return nullptr;
        }
        const QemuLockLook look =
            through_qemu ? QemuLockLook::kHeldByOurHelper : QemuLockLook::kLook;
        try {
            auto writable = fat::DiskImage::Open(path_, fat::ImageAccess::kReadWrite);
            std::optional<std::string> reason;
            if (writable->format().ServedByQemu() != through_qemu) {
                reason = path_.string() + " changed its format while it was opened; not writing it";
            } else if (through_qemu) {
                // An emulator that locks nothing may have opened it while
                // qemu-nbd was starting.
                reason = ImageBusyReason(lock_fd, path_, look);
            }
            if (reason) {
                ReportOnce(*reason);
                close(lock_fd);
                return nullptr;
            }
            return std::make_unique<ImageReplacement>(path_, lock_fd, look, std::move(writable),
                                                      std::move(parent), std::move(name));
        } catch (const ImageError& error) {
            // qemu-nbd found QEMU's locks taken: name the holder, as for a
            // raw image.
            ReportOnce(error.reason() == ImageError::Reason::kInUse
                           ? ImageBusyReason(lock_fd, path_).value_or(error.what())
                           : error.what());
            close(lock_fd);
            return nullptr;
        }
    }

    std::optional<fs::path> HostPath(const Components& /*file*/) override { return std::nullopt; }

private:
    // Locks first, then the look: a QEMU that starts after the locks refuses
    // the image, and one that was quicker shows in the look. The claim for
    // sole use keeps out every program that locks files (with flock, record
    // or open file description locks, as QEMU does); QEMU's own bytes come on
    // top, taken as QEMU takes them. Why not, or nothing.
    std::optional<std::string> ClaimAndLock(int lock_fd) const {
        const bool claimed = LockForSoleUse(lock_fd);
        TakeEmulatorLocks(lock_fd);
        auto reason = ImageBusyReason(lock_fd, path_);
        if (!reason && !claimed) {
            reason = path_.string() + " is locked by another program; not writing it";
        }
        return reason;
    }

    // For an image qemu-nbd is to write, the look comes first and the locks
    // after it: they are qemu-nbd's to take (QEMU takes them and then tests
    // for other holders, refusing the image when there are some), and ours
    // would stand in its way. Our flock keeps out the programs that use
    // flock. Why not, or nothing.
    std::optional<std::string> ClaimBeforeQemu(int lock_fd) const {
        const bool claimed = LockForSoleUseBesideQemu(lock_fd);
        auto reason = ImageBusyReason(lock_fd, path_);
        if (!reason && !claimed) {
            reason = path_.string() + " is locked by another program; not writing it";
        }
        return reason;
    }

    fs::path path_;
    std::shared_ptr<fat::DiskImage> image_;  // read-only
};

}  // namespace

std::shared_ptr<Drive> MakeImageDrive(const fs::path& image_path) {
    // Every path on the drive mounts it again; the image is read anew only
    // when the file has changed since (our own write included), as reading
    // a FAT32 volume's FAT takes a few MiB each time.
    struct Mounted {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size_bytes = 0;
        timespec modified{};
        std::shared_ptr<Drive> drive;
    };
    static std::mutex mutex;
    static std::map<std::string, Mounted> mounted;
    struct stat status {};
    const bool known = stat(image_path.c_str(), &status) == 0;
    const std::lock_guard lock(mutex);
    if (known) {
        const auto found = mounted.find(image_path.string());
        if (found != mounted.end() && found->second.device == status.st_dev &&
            found->second.inode == status.st_ino && found->second.size_bytes == status.st_size &&
            found->second.modified.tv_sec == status.st_mtim.tv_sec &&
            found->second.modified.tv_nsec == status.st_mtim.tv_nsec) {
            return found->second.drive;
        }
    }
    std::shared_ptr<Drive> drive;
    try {
        std::shared_ptr<fat::DiskImage> image =
            fat::DiskImage::Open(image_path, fat::ImageAccess::kReadOnly);
        drive = std::make_shared<ImageDrive>(image_path, std::move(image));
    } catch (const ImageError& error) {
        ReportOnce(error.what());
    }
    if (known) {
        mounted[image_path.string()] =
            Mounted{status.st_dev, status.st_ino, status.st_size, status.st_mtim, drive};
    }
    return drive;
}

}  // namespace platform::drives
