// SPDX-License-Identifier: GPL-3.0-or-later
// The intent log of a disk image, in a file of the user's state folder. The
// contract is in intent_log.h.
#include "intent_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "disk_image/file_descriptor.h"

namespace platform::drives {

using disk_image::OpenRegularFile;
using disk_image::ReadFullyAt;
using disk_image::RetryOnInterrupt;
using disk_image::UniqueFd;
using disk_image::WriteFully;

namespace {

namespace fs = std::filesystem;

// The largest record read back: a chain in runs of clusters stays far below.
constexpr std::size_t kMaxRecordBytes = 16 << 20;
// How long a Tessary waits for each other Tessary that writes the same
// image before it, and for all of them together.
constexpr std::chrono::milliseconds kTurnWaitPerHolder{2000};
constexpr std::chrono::milliseconds kTurnWaitInAll{15000};
// The lock is tried without blocking and retried at this interval, so the two limits above are
// checked between tries.
constexpr std::chrono::milliseconds kTurnPoll{10};

// Repeats are judged by the whole text: the same failure is said once per process, while one with
// another reason is said again. The lock covers the output too, so lines of two threads do not
// mix.
void WarnOnce(const std::string& message) {
    static std::mutex mutex;
    static std::set<std::string> said;
    const std::lock_guard lock(mutex);
    if (said.insert(message).second) {
        std::cerr << "tessary: " << message << '\n';
    }
}

// FNV-1a: a short, stable name for an identity.
std::string NameOf(const std::string& identity, const char* suffix = ".intent") {
    // Two identities may share a hash, so the name alone proves nothing; the records and notes
    // carry the full identity in their header, and readers compare it.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : identity) {
        // Without the cast, a negative char would be sign-extended and disturb the upper 56 bits
        // of the hash.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name = "image-";
    // Takes the highest four bits first and keeps leading zeros, so the name always has 16 digits.
    for (int shift = 60; shift >= 0; shift -= 4) {
        name += kDigits[(hash >> shift) & 0xF];
    }
    return name + suffix;
}

bool SyncFolder(const fs::path& folder) {
    const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && RetryOnInterrupt([&] { return fsync(fd.get()); }) == 0;
}

// Holds no descriptor and no copy of the record between calls: each method finds the file again by
// its name, so a record left by an earlier process is found the same way as one of our own.
class FileIntentLog final : public fat::IntentLog {
public:
    FileIntentLog(std::optional<fs::path> folder, std::string identity)
        : folder_(std::move(folder)), identity_(std::move(identity)) {}

    std::optional<std::string> Pending() override {
        if (!folder_) {
            return std::nullopt;
        }
        struct stat status {};
        const UniqueFd fd =
            OpenRegularFile(AT_FDCWD, Path().c_str(), O_RDONLY | O_NOFOLLOW, &status);
        // The size is bounded before it is used to allocate the buffer; the test for zero or less
        // comes first, so the cast never sees a negative number.
        if (!fd || status.st_size <= 0 ||
            static_cast<std::uint64_t>(status.st_size) > kMaxRecordBytes) {
            return std::nullopt;
        }
        std::string text(static_cast<std::size_t>(status.st_size), '\0');
        const std::int64_t got = ReadFullyAt(fd.get(), text.data(), text.size(), 0);
        // The file may have shrunk since its size was taken; without the cut, the zero bytes of
        // the buffer would pass for part of the record. A failed read leaves an empty text, which
        // the header check turns away.
        text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        const std::string header = Header();
        if (text.compare(0, header.size(), header) != 0) {
            return std::nullopt;
        }
        // A file that holds the header alone gives an empty string, which is not the same answer
        // as no record.
        return text.substr(header.size());
    }

    // Failure is not passed to the caller, who cannot tell from the call whether a record exists.
    void Keep(const std::string& record) override {
        const std::string problem = Write(Header() + record);
        if (!problem.empty()) {
            WarnOnce("cannot keep the record of the replacement (" + problem +
                     "); writing without one: a write cut off now would leave lost clusters "
                     "in the image");
        }
    }

    void Drop() override {
        if (!folder_) {
            return;
        }
        // Only a record of ours goes: whatever else sits at the name (a
        // folder, a FIFO, a link) is not ours to remove.
        struct stat status {};
        if (lstat(Path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            unlink(Path().c_str());
        }
    }

private:
    // Dereferences folder_, so a caller must have checked it first, as Pending, Drop and Write do.
    fs::path Path() const { return *folder_ / NameOf(identity_); }
    // The newline closes the identity: without it, the header for offset 512 would also match a
    // record for offset 5120.
    std::string Header() const { return "tessary intent log 1\nimage " + identity_ + '\n'; }

    // "" when the text is on stable storage; else what went wrong.
    std::string Write(const std::string& text) {
        if (!folder_) {
            return "neither XDG_STATE_HOME nor HOME is set";
        }
        std::error_code error;
        // Asked before anything is made, because create_directories returns false for a folder
        // that already exists, and because the answer decides at the end whether the parents are
        // flushed.
        const bool made_folder = !fs::exists(*folder_, error);
        if (made_folder && !fs::create_directories(*folder_, error)) {
            return "cannot make " + folder_->string() + ": " + error.message();
        }
        const fs::path path = Path();
        bool made_file = false;
        // Never through a link, and never waiting on a FIFO put there.
        struct stat status {};
        // Opened without O_TRUNC: an existing record is overwritten from its start and cut to
        // length afterwards.
        UniqueFd fd = OpenRegularFile(AT_FDCWD, path.c_str(), O_WRONLY | O_NOFOLLOW, &status);
        if (!fd && status.st_mode != 0) {
            return path.string() + ": not a regular file";
        }
        // Reads the errno left by the open above, so no call that may change it can go between.
        // With O_EXCL, a file that appears in the meantime makes the open fail instead of being
        // written unexamined.
        if (!fd && errno == ENOENT) {
            made_file = true;
            fd.Reset(RetryOnInterrupt([&] {
                return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            0600);
            }));
        }
        // The order matters: a 120-byte record over one of 300 bytes leaves 180 old bytes until
        // ftruncate, and the flush comes last so that it covers both the contents and the new
        // size. The chain stops at the first failure, whose errno goes into the message.
        if (!fd || !WriteFully(fd.get(), text.data(), text.size(), 0) ||
            RetryOnInterrupt(
                [&] { return ftruncate(fd.get(), static_cast<off_t>(text.size())); }) != 0 ||
            RetryOnInterrupt([&] { return fdatasync(fd.get()); }) != 0) {
            return path.string() + ": " + std::strerror(errno);
        }
        // A new name must reach the disk too, and so must the folders made
        // for it (.local/state and tessary at most, below an existing home).
        if (made_file && !SyncFolder(*folder_)) {
            return folder_->string() + ": " + std::strerror(errno);
        }
        if (made_folder) {
            // A folder's name lives in its parent: for ~/.local/state/tessary, this flushes the
            // entry "tessary" in state, and the next line the entry "state" in .local.
            SyncFolder(folder_->parent_path());
            SyncFolder(folder_->parent_path().parent_path());
        }
        return "";
    }

    // Empty when there is no state folder: then Pending finds nothing, Drop does nothing, and Keep
    // only warns.
    std::optional<fs::path> folder_;
    std::string identity_;
};

}  // namespace

std::optional<fs::path> IntentLogFolder() {
    // XDG base directory rules: a relative XDG_STATE_HOME is invalid and ignored.
    const char* state_home = std::getenv("XDG_STATE_HOME");
    if (state_home != nullptr && fs::path(state_home).is_absolute()) {
        return fs::path(state_home) / "tessary";
    }
    const char* home = std::getenv("HOME");
    // An empty HOME would give the relative path .local/state/tessary, which depends on the
    // current directory.
    if (home != nullptr && *home != '\0') {
        return fs::path(home) / ".local" / "state" / "tessary";
    }
    return std::nullopt;
}

std::optional<fs::path> ImageTurnPath(const struct stat& image) {
    const std::optional<fs::path> folder = IntentLogFolder();
    if (!folder) {
        return std::nullopt;
    }
    // The volume's offset is left out, unlike in the names of records and notes: the turn is for
    // the whole file, so writers of two partitions of one image wait for each other.
    return *folder /
           NameOf(std::to_string(image.st_dev) + ':' + std::to_string(image.st_ino), ".turn");
}

UniqueFd OpenImageTurnFile(const struct stat& image) {
    const std::optional<fs::path> path = ImageTurnPath(image);
    std::error_code error;
    // An existing folder is tested for first, since create_directories returns false when it has
    // nothing to make.
    if (!path || !(fs::is_directory(path->parent_path(), error) ||
                   fs::create_directories(path->parent_path(), error))) {
        return UniqueFd();
    }
    // Neither O_EXCL nor O_TRUNC may be added: the file is shared, and it may hold the number of
    // the process whose turn it is, which waiters read. What sits at the name is checked only
    // after the open, by the fstat below.
    UniqueFd fd(RetryOnInterrupt([&] {
        return open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    }));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return UniqueFd();
    }
    return fd;
}

std::optional<UniqueFd> TakeImageTurn(const struct stat& image, const fs::path& image_path,
                                      std::string* why_not) {
    // Callers have three results to tell apart: a descriptor that holds the lock, an empty
    // descriptor (no turns here, go on without), and nothing (the turn was refused). Only the last
    // sets `why_not`, which must not be null.
    UniqueFd fd = OpenImageTurnFile(image);
    if (!fd) {
        return UniqueFd();
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point holder_since = start;
    std::string holder;
    while (RetryOnInterrupt([&] { return flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
        if (errno != EWOULDBLOCK) {
            return UniqueFd();  // a file system without flock: no turns to take
        }
        // The holder writes its number into the file; a new number is the
        // turn passed on.
        char text[32] = {};
        const std::int64_t got = ReadFullyAt(fd.get(), text, sizeof text - 1, 0);
        const std::string now_holding(text, got > 0 ? static_cast<std::size_t>(got) : 0);
        // If 4711 holds the turn for 1.5 s and 4802 then takes it, the 2 s start again at that
        // point, while the 15 s still count from `start`. The first number read also counts as a
        // change, as `holder` begins empty.
        if (now_holding != holder) {
            holder = now_holding;
            holder_since = Clock::now();
        }
        if (Clock::now() - holder_since > kTurnWaitPerHolder ||
            Clock::now() - start > kTurnWaitInAll) {
            *why_not = image_path.string() + " is being written by another Tessary" +
                       (holder.empty() ? std::string() : " (process " + holder + ")") +
                       "; not writing it";
            return std::nullopt;
        }
        std::this_thread::sleep_for(kTurnPoll);
    }
    const std::string self = std::to_string(getpid());
    // Emptied first, since 812 written over 40961 would read 81261. Failure is ignored: the lock
    // is the turn, and the number only serves the waiters' clock and message.
    if (RetryOnInterrupt([&] { return ftruncate(fd.get(), 0); }) == 0) {
        WriteFully(fd.get(), self.data(), self.size(), 0);
    }
    // The lock lives as long as this open file description, so the caller ends the turn by closing
    // the descriptor.
    return fd;
}

namespace {

std::string VolumeIdentity(const struct stat& image, std::uint64_t volume_offset_bytes) {
    // The colons keep the numbers apart: device 1 with inode 23 and device 12 with inode 3 would
    // otherwise both read 123.
    return std::to_string(image.st_dev) + ':' + std::to_string(image.st_ino) + ':' +
           std::to_string(volume_offset_bytes);
}

// What changes when anybody writes the file.
std::string FileState(const struct stat& image) {
    // Made to be compared as text, not read as numbers: the nanoseconds are not padded, so 5 s and
    // 7 ns give "5.7".
    return std::to_string(image.st_size) + ' ' + std::to_string(image.st_mtim.tv_sec) + '.' +
           std::to_string(image.st_mtim.tv_nsec) + ' ' + std::to_string(image.st_ctim.tv_sec) +
           '.' + std::to_string(image.st_ctim.tv_nsec);
}

std::string TableNoteHeader(const struct stat& image, std::uint64_t volume_offset_bytes) {
    // Holds both which volume the note is for and the state of its file, so a single comparison in
    // RecallTableNote rejects a foreign note and an outdated one alike.
    return "tessary table note 1\nimage " + VolumeIdentity(image, volume_offset_bytes) +
           "\nstate " + FileState(image) + '\n';
}

// The largest note read back: a line of numbers.
constexpr std::size_t kMaxNoteBytes = 4096;

}  // namespace

std::unique_ptr<fat::IntentLog> OpenIntentLog(const struct stat& image,
                                              std::uint64_t volume_offset_bytes) {
    // The environment is read here, once per log; no file is touched until a method is called.
    // Without a state folder the result is still a log, not null.
    return std::make_unique<FileIntentLog>(IntentLogFolder(),
                                           VolumeIdentity(image, volume_offset_bytes));
}

std::optional<std::string> RecallTableNote(const struct stat& image,
                                           std::uint64_t volume_offset_bytes) {
    const std::optional<fs::path> folder = IntentLogFolder();
    if (!folder) {
        return std::nullopt;
    }
    const fs::path path = *folder / NameOf(VolumeIdentity(image, volume_offset_bytes), ".table");
    struct stat status {};
    const UniqueFd fd = OpenRegularFile(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW, &status);
    if (!fd || status.st_size <= 0 || static_cast<std::uint64_t>(status.st_size) > kMaxNoteBytes) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    const std::int64_t got = ReadFullyAt(fd.get(), text.data(), text.size(), 0);
    text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    const std::string header = TableNoteHeader(image, volume_offset_bytes);
    // The header is compared first, so the text is known not to be empty when back() is called.
    // The last newline marks the end of the note; one cut off within its line is refused.
    if (text.compare(0, header.size(), header) != 0 || text.back() != '\n') {
        return std::nullopt;
    }
    return text.substr(header.size(), text.size() - header.size() - 1);
}

void KeepTableNote(const struct stat& image, std::uint64_t volume_offset_bytes,
                   const std::string& note) {
    const std::optional<fs::path> folder = IntentLogFolder();
    std::error_code error;
    // A note is one line closed by a newline, so a note with a newline inside is not kept.
    if (!folder || note.empty() || note.find('\n') != std::string::npos ||
        !(fs::is_directory(*folder, error) || fs::create_directories(*folder, error))) {
        return;
    }
    // Whole or not at all: written aside, then put in place by a rename.
    const fs::path path = *folder / NameOf(VolumeIdentity(image, volume_offset_bytes), ".table");
    // Lies in the same folder, as a rename cannot cross file systems; the process number keeps two
    // processes from writing the same temporary file.
    const fs::path aside = path.string() + "." + std::to_string(getpid());
    const std::string text = TableNoteHeader(image, volume_offset_bytes) + note + '\n';
    bool written = false;
    {
        // The inner block closes the descriptor before the rename. O_EXCL fails on a leftover of
        // the same name; the unlink below then removes it, so this note is lost but a later one
        // can be kept.
        const UniqueFd fd(RetryOnInterrupt([&] {
            return open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        }));
        written = fd && WriteFully(fd.get(), text.data(), text.size(), 0);
    }
    // The rename replaces an earlier note in one step, so a reader opens either the old or the new
    // one. On failure the earlier note stays, and nobody is told.
    if (!written || rename(aside.c_str(), path.c_str()) != 0) {
        unlink(aside.c_str());
    }
}

}  // namespace platform::drives
