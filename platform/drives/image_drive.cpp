// SPDX-License-Identifier: GPL-3.0-or-later
// The FAT volume inside a disk image file as a drive: reads go through a
// read-only opening of the image (for the formats QEMU serves, a qemu-nbd
// that takes no locks); a replacement opens it for writing only while no
// emulator holds it, holds QEMU's locks (itself, or through the qemu-nbd
// that writes the image) until it is released, and hands the whole new file
// to the volume at Commit, which writes it in its crash-safe order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "disk_image/disk_image.h"
#include "disk_image/file_descriptor.h"
#include "disk_image/image_children.h"
#include "drive.h"
#include "drive_release.h"
#include "family_guard.h"
#include "fat/fat_volume.h"
#include "file_locks.h"
#include "image_guard.h"
#include "intent_log.h"
#include "platform/exceptions.h"
#include "platform/qemu_nbd_search.h"

namespace platform::drives {
namespace {

namespace fs = std::filesystem;
using disk_image::DiskImage;
using disk_image::ImageAccess;
using disk_image::OpenRegularFile;
using disk_image::UniqueFd;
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

// Set for a look that must change nothing (LeaveImagesAsTheyAre).
std::atomic<bool> g_images_left_as_they_are{false};

// Says what the repair of a cut-off replacement did, as the run does it.
void ReportRepair(const fs::path& image_path, const fat::RepairOutcome& outcome) {
    if (outcome.kind == fat::RepairOutcome::Kind::kStale) {
        ReportOnce(image_path.string() + ": " + outcome.text + "; its record is dropped");
    } else {
        ReportOnce("finished a boot picture write that was cut off in " + image_path.string());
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
    ImageReadFile(std::shared_ptr<DiskImage> image, fat::FatFileReader reader)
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
    std::shared_ptr<DiskImage> image_;  // keeps the volume the reader walks
    fat::FatFileReader reader_;
};

// Failures that are the name's or the entry's, which a stream reports as
// "Cannot create file"; the others are a failed write.
bool RefusesTheName(ImageError::Reason reason) {
    switch (reason) {
        case ImageError::Reason::kDirectoryFull:
        case ImageError::Reason::kInvalidName:
        case ImageError::Reason::kAccessDenied:
        case ImageError::Reason::kIsADirectory:
        case ImageError::Reason::kNotFound:
        case ImageError::Reason::kNotADirectory:
            return true;
        default:
            return false;
    }
}

// What a check reports for a refusal of the volume's.
ReplaceCheck CheckOf(ImageError::Reason reason) {
    switch (reason) {
        case ImageError::Reason::kDirectoryFull:
            return ReplaceCheck::kFolderFull;
        case ImageError::Reason::kNoSpace:
            return ReplaceCheck::kNoRoom;
        case ImageError::Reason::kAccessDenied:
            return ReplaceCheck::kReadOnly;
        case ImageError::Reason::kIsADirectory:
            return ReplaceCheck::kNotARegularFile;
        case ImageError::Reason::kNotFound:
        case ImageError::Reason::kNotADirectory:
            return ReplaceCheck::kFolderMissing;
        case ImageError::Reason::kInvalidName:
            return ReplaceCheck::kNoHostFile;
        default:
            return ReplaceCheck::kImageRefuses;
    }
}

// The record of a log, read and never changed: a check repairs into memory.
class ReadOnlyLog final : public fat::IntentLog {
public:
    explicit ReadOnlyLog(fat::IntentLog& log) : log_(log) {}
    std::optional<std::string> Pending() override { return log_.Pending(); }
    void Keep(const std::string& /*record*/) override {}
    void Drop() override {}

private:
    fat::IntentLog& log_;
};

// Tells the volume of `image` (the image file open as `image_fd`) that its
// FAT is as our last write left it, when the note of that write is kept and
// the file has not changed since: its check then reads only the FAT
// sectors the write needs, not the whole table.
void VouchForUnchangedTable(int image_fd, DiskImage& image) {
    struct stat status {};
    if (fstat(image_fd, &status) != 0) {
        return;
    }
    if (const auto note = RecallTableNote(status, image.location().offset_bytes)) {
        image.volume().VouchForTable(*note);
    }
}

// The look for an emulator made when the stream is made also stands for
// its Commit within this time.
constexpr std::chrono::milliseconds kLookAgainAfter{250};

// Every check Commit makes before it writes, for contents of `size_bytes`
// (the entry's alone without), on the volume of `disk` as Commit would find
// it: after the repair of an interrupted replacement, made in memory.
// Nothing is written.
ReplaceCheck CheckOnView(fat::BlockDevice& disk, const fs::path& image_path, int image_fd,
                         fat::IntentLog& log, const fat::DirPath& folder, const std::string& name,
                         std::optional<std::int64_t> size_bytes) {
    try {
        const auto view =
            DiskImage::Open(std::make_unique<fat::OverlayBlockDevice>(disk), image_path.string());
        VouchForUnchangedTable(image_fd, *view);
        ReadOnlyLog pending(log);
        view->volume().UseIntentLog(&pending);
        view->volume().RepairInterrupted();
        std::optional<std::uint64_t> size;
        if (size_bytes) {
            size = static_cast<std::uint64_t>(std::max<std::int64_t>(*size_bytes, 0));
        }
        view->volume().CheckReplacement(folder, name, size);
        return ReplaceCheck::kReplaceable;
    } catch (const ImageError& error) {
        ReportOnce(image_path.string() + ": " + error.what());
        return CheckOf(error.reason());
    }
}

class ImageReplacement final : public Replacement {
public:
    ImageReplacement(fs::path image_path, UniqueFd turn_fd, UniqueFd lock_fd,
                     QemuLockLook lock_look, std::chrono::steady_clock::time_point looked_at,
                     std::unique_ptr<fat::IntentLog> log, std::unique_ptr<DiskImage> image,
                     fat::DirPath folder, std::string name)
        : image_path_(std::move(image_path)),
          turn_fd_(std::move(turn_fd)),
          lock_fd_(std::move(lock_fd)),
          lock_look_(lock_look),
          looked_at_(looked_at),
          log_(std::move(log)),
          image_(std::move(image)),
          folder_(std::move(folder)),
          name_(std::move(name)) {}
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
        // An emulator that locks nothing may have started since the claim's
        // look. (Within a moment of that look, which the run's own copy
        // takes, another would only narrow the window that stays open after
        // any look.)
        if (std::chrono::steady_clock::now() - looked_at_ > kLookAgainAfter) {
            auto reason = ImageBusyReason(lock_fd_.get(), image_path_, lock_look_);
            if (!reason) {
                reason = ExtentBusyReason(image_path_, image_->format(), lock_look_);
            }
            if (reason) {
                ReportOnce(*reason);
                throw EWriteError();
            }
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
            VouchForUnchangedTable(lock_fd_.get(), *image_);
            // A replacement cut off since the drive was mounted (another
            // Tessary's, killed in its turn) is finished or undone first.
            if (const auto outcome = image_->volume().RepairInterrupted()) {
                ReportRepair(image_path_, *outcome);
            }
            image_->volume().ReplaceFile(folder_, name_, size_bytes_, source);
            table_note_ = image_->volume().TableNote();
        } catch (const ImageError& error) {
            if (error.reason() == ImageError::Reason::kSourceFailed) {
                throw EReadError();
            }
            ReportOnce(image_path_.string() + ": " + error.what());
            if (RefusesTheName(error.reason())) {
                throw EFCreateError("");
            }
            throw EWriteError();
        }
        committed_ = true;
    }

    // The image is closed (for the formats QEMU serves, its qemu-nbd has
    // ended, and with it every write of the file) before its state is taken
    // for the note; the claim and the turn are still held.
    ~ImageReplacement() override {
        const std::uint64_t offset_bytes = image_->location().offset_bytes;
        image_.reset();
        struct stat status {};
        if (!table_note_.empty() && fstat(lock_fd_.get(), &status) == 0) {
            KeepTableNote(status, offset_bytes, table_note_);
        }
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
    UniqueFd turn_fd_;  // our turn among Tessarys: goes last, once the image is closed
    UniqueFd lock_fd_;  // holds our claim (and QEMU's locks, unless our qemu-nbd holds them)
    QemuLockLook lock_look_;
    std::chrono::steady_clock::time_point looked_at_;
    std::unique_ptr<fat::IntentLog> log_;  // outlives the volume that writes to it
    std::unique_ptr<DiskImage> image_;     // goes first: its qemu-nbd ends before the claim
    fat::DirPath folder_;
    std::string name_;
    std::vector<Piece> pieces_;
    std::uint64_t size_bytes_ = 0;
    bool committed_ = false;
    std::string table_note_;  // of the FAT as the commit left it
};

// For the moment of the look for the image's holders, the drive reads the
// image through the claim's open file description: then this process has
// the image open through that one description alone, and the kernel can
// answer for everybody else at once (ImageBusyReason). Afterwards the drive
// reads through a description of its own again, so that the claim's locks
// end with the claim. Should no new opening of that very file be had (no
// /proc, and the file renamed; no descriptor left), the drive goes on
// reading through the claim's description, and the claim's locks stay until
// the drive is let go of.
class ReadingThroughClaim {
public:
    ReadingThroughClaim(int reading_fd, int claim_fd, const fs::path& image_path)
        : image_path_(image_path) {
        if (reading_fd >= 0 && reading_fd != claim_fd &&
            dup3(claim_fd, reading_fd, O_CLOEXEC) == reading_fd) {
            reading_fd_ = reading_fd;
            claim_fd_ = claim_fd;
        }
    }
    ~ReadingThroughClaim() {
        if (reading_fd_ < 0) {
            return;
        }
        struct stat claimed {};
        struct stat status {};
        if (fstat(claim_fd_, &claimed) != 0) {
            return;
        }
        // The claim's own file, whatever its name has become; else the
        // image's name, while it still names that file.
        UniqueFd own = OpenRegularFile(
            AT_FDCWD, ("/proc/self/fd/" + std::to_string(claim_fd_)).c_str(), O_RDONLY, &status);
        if (!own) {
            own = OpenRegularFile(AT_FDCWD, image_path_.c_str(), O_RDONLY, &status);
        }
        if (own && status.st_dev == claimed.st_dev && status.st_ino == claimed.st_ino) {
            dup3(own.get(), reading_fd_, O_CLOEXEC);
        }
    }
    ReadingThroughClaim(const ReadingThroughClaim&) = delete;
    ReadingThroughClaim& operator=(const ReadingThroughClaim&) = delete;

private:
    const fs::path& image_path_;
    int reading_fd_ = -1;
    int claim_fd_ = -1;
};

class ImageDrive final : public Drive {
public:
    // `turn_file` is the image's turn file (OpenImageTurnFile), opened
    // before the image so that the helpers that open it are known as ours.
    ImageDrive(fs::path path, std::shared_ptr<DiskImage> image, UniqueFd turn_file)
        : path_(std::move(path)),
          image_(std::move(image)),
          reading_fd_(disk_image::ImageFileDescriptor(image_->device())),
          turn_file_(std::move(turn_file)) {}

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
        ReplaceCheck why = ReplaceCheck::kReplaceable;
        return OpenReplacement(file, &why);
    }

    // The checks of OpenReplacement and Commit, made without taking QEMU's
    // locks or opening the image for writing (which for the formats QEMU
    // serves would start a qemu-nbd that takes them): an emulator started
    // meanwhile must not find the image held by a check. The volume is the
    // one this drive reads, the same bytes a replacement would find.
    std::optional<ReplaceCheck> CheckReplacing(const Components& file,
                                               std::optional<std::int64_t> size_bytes) override {
        ReplaceCheck why = ReplaceCheck::kReplaceable;
        std::optional<Target> target = Prepare(file, &why);
        if (!target) {
            return why;
        }
        if (auto reason = ClaimWithoutQemuLocks(target->lock_fd.get())) {
            ReportOnce(*reason);
            return ReplaceCheck::kImageRefuses;
        }
        const auto log = OpenIntentLog(target->status, image_->location().offset_bytes);
        return CheckOnView(image_->device(), path_, target->lock_fd.get(), *log, target->folder,
                           target->name, size_bytes);
    }

    std::optional<std::string> InterruptedReplacement() override {
        if (!found_at_mount_) {
            return std::nullopt;
        }
        if (found_at_mount_->kind == fat::RepairOutcome::Kind::kStale) {
            return "the record of a boot picture write cut off in " + path_.string() +
                   " no longer fits the image (" + found_at_mount_->text +
                   "); the next run drops it and writes nothing for it";
        }
        return "a boot picture write in " + path_.string() +
               " was cut off (a crash, a kill or a power cut); the next run " +
               (found_at_mount_->kind == fat::RepairOutcome::Kind::kFinished ? "finishes"
                                                                             : "undoes") +
               " it before it reads the image";
    }

    // Finishes or undoes a replacement cut off in the image before anything
    // on the drive is looked up: until then a folder may run into a cluster
    // the repair gives back, and the files the run reads would not be found.
    // In a look that must change nothing, or when the image cannot be
    // written now, the repair is made in memory for what is read.
    void RepairCutOffWrite() {
        struct stat status {};
        if (stat(path_.c_str(), &status) != 0) {
            return;
        }
        const auto log = OpenIntentLog(status, image_->location().offset_bytes);
        if (!log->Pending()) {
            return;
        }
        if (!g_images_left_as_they_are && RepairOnDisk()) {
            return;
        }
        try {
            auto view = DiskImage::Open(std::make_unique<fat::OverlayBlockDevice>(image_->device()),
                                        path_.string(), image_->format());
            ReadOnlyLog pending(*log);
            view->volume().UseIntentLog(&pending);
            found_at_mount_ = view->volume().RepairInterrupted();
            // The view reads through the image it lies over: that one stays.
            image_ = std::shared_ptr<DiskImage>(
                view.release(), [base = image_](DiskImage* repaired) { delete repaired; });
        } catch (const ImageError&) {
            // Damage that is not ours: the run refuses the image at its write.
        }
    }

    std::optional<fs::path> HostPath(const Components& /*file*/) override { return std::nullopt; }

private:
    // What a replacement of a file starts from: the file's folder and name,
    // and the image open for writing as our claim's holder.
    struct Target {
        fat::DirPath folder;
        std::string name;
        UniqueFd lock_fd;
        struct stat status {};
    };

    // The repair of RepairCutOffWrite made on the image, under the same
    // turn and claim as a replacement; then the image is opened again for
    // reading. False when the image cannot be written now (read-only, held
    // by another program): the reason is on standard error.
    bool RepairOnDisk() {
        std::optional<UniqueFd> turn;
        struct stat status {};
        const UniqueFd lock_fd = OpenRegularFile(AT_FDCWD, path_.c_str(), O_RDWR, &status);
        if (!lock_fd || (status.st_mode & 0222) == 0) {
            return false;
        }
        std::string why_not;
        turn = TakeImageTurn(status, path_, &why_not);
        if (!turn) {
            ReportOnce(why_not);
            return false;
        }
        const bool through_qemu = image_->format().ServedByQemu();
        if (auto reason =
                through_qemu ? ClaimWithoutQemuLocks(lock_fd.get()) : ClaimAndLock(lock_fd.get())) {
            ReportOnce(*reason);
            return false;
        }
        try {
            std::optional<fat::RepairOutcome> outcome;
            {
                const auto writable =
                    DiskImage::Open(path_, ImageAccess::kReadWrite, FindQemuNbd());
                const auto log = OpenIntentLog(status, writable->location().offset_bytes);
                writable->volume().UseIntentLog(log.get());
                outcome = writable->volume().RepairInterrupted();
            }
            if (outcome) {
                ReportRepair(path_, *outcome);
            }
            image_ = DiskImage::Open(path_, ImageAccess::kReadOnly, FindQemuNbd());
            reading_fd_ = disk_image::ImageFileDescriptor(image_->device());
            return true;
        } catch (const ImageError& error) {
            ReportOnce(path_.string() + ": " + error.what());
            return false;
        }
    }

    // The checks of the name, the entry and the image file that come before
    // any claim; nothing, and `why` set, when a replacement cannot be made.
    std::optional<Target> Prepare(const Components& file, ReplaceCheck* why) {
        *why = ReplaceCheck::kImageRefuses;
        if (file.empty()) {
            *why = ReplaceCheck::kNoHostFile;
            return std::nullopt;
        }
        Target target;
        std::tie(target.folder, target.name) = SplitLast(file);
        // An existing file must be one Windows would let us replace, and a
        // new one needs its folder; told now, as the host drive tells it.
        try {
            if (const auto entry = image_->volume().Find(target.folder, target.name)) {
                if (entry->is_directory()) {
                    *why = ReplaceCheck::kNotARegularFile;
                    return std::nullopt;
                }
                if ((entry->attributes & fat::kAttrReadOnly) != 0) {
                    *why = ReplaceCheck::kReadOnly;
                    return std::nullopt;
                }
            } else if (!IsFolder(target.folder)) {
                *why = ReplaceCheck::kFolderMissing;
                return std::nullopt;
            }
        } catch (const ImageError&) {
            return std::nullopt;
        }

        // Snapshots and overlays read this image under their own changes.
        if (auto children = disk_image::ImageChildrenReason(path_)) {
            ReportOnce(*children);
            return std::nullopt;
        }

        target.lock_fd = OpenRegularFile(AT_FDCWD, path_.c_str(), O_RDWR, &target.status);
        if (!target.lock_fd) {
            ReportOnce(path_.string() + " cannot be opened for writing: " +
                       (target.status.st_mode != 0 ? std::string("it is no longer a regular file")
                                                   : std::string(std::strerror(errno))));
            return std::nullopt;
        }
        // An image without any write bit is read-only, whoever we are, as a
        // host file without one is.
        if ((target.status.st_mode & 0222) == 0) {
            ReportOnce(path_.string() + " is read-only; not writing it");
            return std::nullopt;
        }
        return target;
    }

    // The look for other holders of the image open as `lock_fd`, this
    // drive's own reading of it not counted.
    std::optional<std::string> LookForHolders(int lock_fd) const {
        const ReadingThroughClaim reading(reading_fd_, lock_fd, path_);
        return ImageBusyReason(lock_fd, path_);
    }

    // Locks first, then the look: a QEMU that starts after the locks refuses
    // the image, and one that was quicker shows in the look. The claim for
    // sole use keeps out every program that locks files (with flock, record
    // or open file description locks, as QEMU does); QEMU's own bytes come on
    // top, taken as QEMU takes them. Why not, or nothing.
    std::optional<std::string> ClaimAndLock(int lock_fd) const {
        const bool claimed = LockForSoleUse(lock_fd);
        TakeEmulatorLocks(lock_fd);
        auto reason = LookForHolders(lock_fd);
        if (!reason) {
            reason = ExtentBusyReason(path_, image_->format());
        }
        if (!reason && !claimed) {
            reason = path_.string() + " is locked by another program; not writing it";
        }
        return reason;
    }

    // The claim without QEMU's locks: our flock (which QEMU's locks do not
    // see) and the look. For an image qemu-nbd is to write the look comes
    // first and the locks after it, as they are qemu-nbd's to take (QEMU
    // takes them and then tests for other holders, refusing the image when
    // there are some; ours would stand in its way); a check takes none at
    // all. Why not, or nothing.
    std::optional<std::string> ClaimWithoutQemuLocks(int lock_fd) const {
        const bool claimed = LockForSoleUseBesideQemu(lock_fd);
        auto reason = LookForHolders(lock_fd);
        if (!reason) {
            reason = ExtentBusyReason(path_, image_->format());
        }
        if (!reason && !claimed) {
            reason = path_.string() + " is locked by another program; not writing it";
        }
        return reason;
    }

    // A replacement of `file`, every check made that can be made before the
    // size is known; nothing, and `why` set, when one cannot be made.
    std::unique_ptr<ImageReplacement> OpenReplacement(const Components& file, ReplaceCheck* why) {
        std::optional<Target> target = Prepare(file, why);
        if (!target) {
            return nullptr;
        }
        std::string why_not;
        std::optional<UniqueFd> turn = TakeImageTurn(target->status, path_, &why_not);
        if (!turn) {
            ReportOnce(why_not);
            return nullptr;
        }
        const int lock_fd = target->lock_fd.get();
        const bool through_qemu = image_->format().ServedByQemu();
        if (auto reason = through_qemu ? ClaimWithoutQemuLocks(lock_fd) : ClaimAndLock(lock_fd)) {
            ReportOnce(*reason);
            return nullptr;
        }
        const auto looked_at = std::chrono::steady_clock::now();
        const QemuLockLook look =
            through_qemu ? QemuLockLook::kHeldByOurHelper : QemuLockLook::kLook;
        try {
            auto writable = DiskImage::Open(path_, ImageAccess::kReadWrite, FindQemuNbd());
            if (writable->format().ServedByQemu() != through_qemu) {
                ReportOnce(path_.string() +
                           " changed its format while it was opened; not writing it");
                return nullptr;
            }
            auto log = OpenIntentLog(target->status, writable->location().offset_bytes);
            writable->volume().UseIntentLog(log.get());
            // The name and the room for its entry, judged now as the host
            // drive judges them when it makes its stream; the room for the
            // contents is known at Commit.
            writable->volume().CheckReplacement(target->folder, target->name, std::nullopt);
            // The look stands for the time qemu-nbd took to start, as for
            // the rest of the stream's life, up to Commit's own.
            return std::make_unique<ImageReplacement>(
                path_, std::move(*turn), std::move(target->lock_fd), look, looked_at,
                std::move(log), std::move(writable), std::move(target->folder),
                std::move(target->name));
        } catch (const ImageError& error) {
            // qemu-nbd found QEMU's locks taken: name the holder, as for a
            // raw image.
            ReportOnce(error.reason() == ImageError::Reason::kInUse
                           ? ImageBusyReason(lock_fd, path_).value_or(error.what())
                           : error.what());
            *why = CheckOf(error.reason());
            return nullptr;
        }
    }

    fs::path path_;
    std::shared_ptr<DiskImage> image_;  // read-only
    // The descriptor image_ reads the file through; -1 when a qemu-nbd
    // reads it.
    int reading_fd_ = -1;
    // What the repair at mount found, for a look that changes nothing.
    std::optional<fat::RepairOutcome> found_at_mount_;
    // Open while the drive is: tells other Tessarys that this one has the
    // image open only to read it or to take its turn (image_guard.h).
    UniqueFd turn_file_;
};

}  // namespace

namespace {

// Every path on a drive mounts it again; the image is opened anew only when
// the file has changed since (our own write included), so that the pieces of
// the FAT it has read stay cached from one path to the next.
struct MountedImage {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size_bytes = 0;
    timespec modified{};
    std::shared_ptr<Drive> drive;
};

struct MountedImages {
    std::mutex mutex;
    std::map<std::string, MountedImage> by_path;
};

MountedImages& Mounted() {
    static MountedImages mounted;
    return mounted;
}

}  // namespace

std::shared_ptr<Drive> MakeImageDrive(const fs::path& image_path) {
    // Once released, an image is never opened again by this process.
    if (DrivesReleased()) {
        return MakeReleasedImageDrive(image_path);
    }
    MountedImages& mounted = Mounted();
    struct stat status {};
    bool known = stat(image_path.c_str(), &status) == 0;
    const std::lock_guard lock(mounted.mutex);
    if (known) {
        const auto found = mounted.by_path.find(image_path.string());
        if (found != mounted.by_path.end() && found->second.device == status.st_dev &&
            found->second.inode == status.st_ino && found->second.size_bytes == status.st_size &&
            found->second.modified.tv_sec == status.st_mtim.tv_sec &&
            found->second.modified.tv_nsec == status.st_mtim.tv_nsec) {
            return found->second.drive;
        }
    }
    std::shared_ptr<Drive> drive;
    try {
        UniqueFd turn_file = known ? OpenImageTurnFile(status) : UniqueFd();
        std::shared_ptr<DiskImage> image =
            DiskImage::Open(image_path, ImageAccess::kReadOnly, FindQemuNbd());
        auto image_drive =
            std::make_shared<ImageDrive>(image_path, std::move(image), std::move(turn_file));
        image_drive->RepairCutOffWrite();
        drive = std::move(image_drive);
    } catch (const ImageError& error) {
        ReportOnce(error.what());
    }
    // A repair has changed the file: it is known as it is now.
    if (known && stat(image_path.c_str(), &status) != 0) {
        known = false;
    }
    if (known) {
        mounted.by_path[image_path.string()] =
            MountedImage{status.st_dev, status.st_ino, status.st_size, status.st_mtim, drive};
    }
    return drive;
}

std::optional<fs::path> ImageOfDrive(const Drive& drive) {
    MountedImages& mounted = Mounted();
    const std::lock_guard lock(mounted.mutex);
    for (const auto& [path, image] : mounted.by_path) {
        if (image.drive.get() == &drive) {
            return fs::path(path);
        }
    }
    return std::nullopt;
}

void DropImageDrives() {
    std::map<std::string, MountedImage> dropped;
    {
        MountedImages& mounted = Mounted();
        const std::lock_guard lock(mounted.mutex);
        dropped.swap(mounted.by_path);
    }
    // Released here, outside the lock, as ending a helper process may take
    // a moment.
    dropped.clear();
}

}  // namespace platform::drives

namespace platform {

void LeaveImagesAsTheyAre(bool leave) {
    drives::g_images_left_as_they_are = leave;
}

}  // namespace platform
