// SPDX-License-Identifier: GPL-3.0-or-later
// A FAT12/16/32 volume inside a disk image, read and written in place through
// a block device. Self-contained: nothing here knows about DOS paths, drive
// letters or the rest of the program; the drive layer maps those onto it.
//
// Errors are exceptions of one type, `ImageError`, whose `reason()` tells the
// caller what kind of failure it was and whose `what()` is an English sentence
// for standard error (what was found, and the way out where there is one).
//
// Safety of writes. FAT has no journal, so the order of the writes is what
// keeps the volume consistent if the process dies or the power goes at any
// moment. `ReplaceFile` writes the new contents into free clusters and
// chains them (their links and end marks) in every FAT copy, and flushes: no
// chain on disk leads into them yet, so those writes may land in any order.
// Then it rewrites the file's one directory entry (first cluster, size,
// time) with a single sector write and flushes; then frees the old chain in
// every FAT copy (and brings FAT32's FSInfo free count up to date) and
// flushes. Whatever prefix of those writes reaches the disk, the file is
// either the whole old or the whole new one; the worst left behind is lost
// clusters (and, on FAT32, an FSInfo free count that is off until the last
// write), never a cross-link or a torn file. A new file in a full folder
// that is a cluster chain (FAT32's root, any subfolder) grows the folder
// first: a zeroed cluster, marked taken with the new contents (each new
// cluster an end of chain) and flushed, then linked to the folder in every
// FAT copy together with their links, and flushed, so that the folder never
// runs into a free cluster.
//
// With an intent log (UseIntentLog), even those leftovers do not stay: the
// plan of each replacement (its entry before and after, its old and new
// chains) is kept on stable storage outside the image before the first write
// and dropped once the last flush is done; the next replacement on the
// volume first finishes or undoes a replacement the log still holds, and
// only then writes.
//
// Nothing else in the image is ever written. A volume that shows damage on
// the way is never written: a link anywhere in the FAT that leaves the
// volume, lands on a free cluster or shares its target with another link
// (checked over the whole FAT, unless the caller vouches that the FAT is as
// a replacement of ours left it: see TableNote); a
// chain of the file or its folder that loops, ends early or does not fit the
// file's size; FAT copies that disagree in a sector about to be written to
// all of them.
//
// Reading never trusts the image: every walk (cluster chains, directories,
// partition chains) is bounded by what the volume can hold, so a corrupt image
// gives an `ImageError`, never a crash or a hang. Memory stays flat whatever
// the volume's size: the FAT is read in pieces through a small cache and
// streamed for the checks over the whole of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fat/block_device.h"

namespace fat {

enum class FatType { kFat12, kFat16, kFat32 };

// Whether `sector` (the first 512 bytes of a volume) is a FAT boot sector this
// engine takes, judged on its own values (not on the size of what holds it):
// empty when it is, else what is wrong, for messages ("bytes per sector is
// 700").
std::string BootSectorProblem(std::span<const std::byte> sector);

// Directory entry attribute bits, as stored.
inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrHidden = 0x02;
inline constexpr std::uint8_t kAttrSystem = 0x04;
inline constexpr std::uint8_t kAttrVolumeLabel = 0x08;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrArchive = 0x20;

struct DirEntry {
    // The VFAT long name in UTF-8, when a complete run of long-name entries
    // precedes the short entry and its checksum matches; else empty.
    std::string long_name;
    // The stored 8.3 name as "NAME.EXT" ("NAME" without an extension), bytes
    // as stored (OEM code page, a leading 0x05 given back as 0xE5), blanks
    // trimmed. "." and ".." appear as such in subfolders.
    std::string short_name;
    std::uint8_t attributes = 0;
    std::uint32_t size_bytes = 0;
    std::uint32_t first_cluster = 0;
    // DOS date and time of the last write, as stored.
    std::uint16_t write_date = 0;
    std::uint16_t write_time = 0;

    bool is_directory() const { return (attributes & kAttrDirectory) != 0; }
    // The long name when there is one, else the short one.
    const std::string& name() const { return long_name.empty() ? short_name : long_name; }
};

// Folder names from the root down, without drive or separators: {} is the
// root, {"WINDOWS"} is C:\WINDOWS. "." and ".." are not resolved here.
using DirPath = std::vector<std::string>;

// Where a replacement's bytes come from: fills as much of `buffer` as it can
// and returns how many bytes it put there, 0 only at the end. May throw; the
// volume then fails with kSourceFailed (keeping the exception's text) before
// any directory entry or FAT sector has been written.
using ByteSource = std::function<std::size_t(std::span<std::byte> buffer)>;

// The DOS date and time written into a directory entry.
struct DosTimestamp {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    // The local time now, in DOS form (years before 1980 clamp to 1980).
    static DosTimestamp Now();
};

// What the repair of a cut-off replacement did: finished it (the entry
// held the new contents: the old clusters are freed), undid it (the old
// contents stay: the new clusters are freed), or nothing, the record being
// stale (it does not fit the volume as it is now).
struct RepairOutcome {
    enum class Kind { kFinished, kUndone, kStale };
    Kind kind = Kind::kStale;
    std::string text;  // for messages
};

// Keeps the intent of a replacement outside the image while it is written
// (see the top). One log serves one volume.
class IntentLog {
public:
    virtual ~IntentLog() = default;
    // The record a replacement left when it was cut off, or nothing.
    virtual std::optional<std::string> Pending() = 0;
    // Returns once `record` is on stable storage; throws ImageError (kIo)
    // when it cannot be kept, and nothing is written then.
    virtual void Keep(const std::string& record) = 0;
    // The replacement is done: forgets the record.
    virtual void Drop() = 0;
};

class FatVolume;

// A sequential reader over one file's clusters. Holds a reference to its
// volume, which must outlive it and must not be written while it is used.
class FatFileReader {
public:
    std::uint32_t size_bytes() const { return size_bytes_; }
    std::uint32_t position() const { return position_; }
    // Reads up to `out.size()` bytes from the position on and returns how
    // many; 0 at the end of the file. A chain shorter than the size throws
    // kCorrupt.
    std::size_t Read(std::span<std::byte> out);
    // Moves to `position` (at most the size), walking the chain again from
    // the start when moving back.
    void Seek(std::uint32_t position);

private:
    friend class FatVolume;
    FatFileReader(const FatVolume& volume, std::uint32_t first_cluster, std::uint32_t size_bytes);
    const FatVolume* volume_;
    std::uint32_t first_cluster_;
    std::uint32_t size_bytes_;
    std::uint32_t position_ = 0;
    std::uint32_t cluster_ = 0;        // the cluster holding `position_`
    std::uint32_t cluster_index_ = 0;  // its index in the chain
};

class FatVolume {
public:
    // Takes the volume that starts at byte 0 of `device`. Validates the boot
    // sector (throws kUnsupportedFormat saying what is wrong, an exFAT or
    // NTFS volume named as such; kCorrupt when the volume is larger than the
    // device: a truncated image). `device` must outlive the volume, and
    // nobody else may write it while the volume is open: parts of the FAT
    // read once are kept.
    explicit FatVolume(BlockDevice& device);
    ~FatVolume();
    FatVolume(const FatVolume&) = delete;
    FatVolume& operator=(const FatVolume&) = delete;

    FatType type() const;
    std::uint32_t bytes_per_cluster() const;
    // e.g. "FAT32, 2 FATs, 4096-byte clusters, 523,000 clusters".
    std::string description() const;

    // Every entry of the folder: deleted entries, long-name slots and the
    // volume label left out. Throws kNotFound / kNotADirectory / kCorrupt.
    std::vector<DirEntry> List(const DirPath& folder) const;

    // The entry named `name` in `folder`, matched against long and short
    // names alike with ASCII letters compared without regard to case;
    // nullopt when there is none. Throws as List does for the folder.
    std::optional<DirEntry> Find(const DirPath& folder, std::string_view name) const;

    // Opens a file for reading (kNotFound, kIsADirectory).
    FatFileReader OpenFile(const DirPath& folder, std::string_view name) const;
    // A file's whole contents (for the small files: profiles, tunes).
    std::vector<std::byte> ReadFile(const DirPath& folder, std::string_view name) const;

    // Replaces the file `name` in `folder` whole with `size_bytes` bytes from
    // `source` (which must give exactly that many), or creates it when there
    // is none, in the order and with the guarantees given at the top.
    //
    // An existing file keeps its names and attributes (the archive bit set,
    // as on every write in Windows) and gets `stamp` as its write time. A new
    // file is given `name` upper-cased as its short name and no long name:
    // `name` must be a valid 8.3 name (kInvalidName otherwise) and the folder
    // must have a free entry or grow by a cluster (kDirectoryFull: a FAT12/16
    // root folder never grows, and no folder grows past 65,536 entries).
    //
    // First finishes or undoes a replacement the intent log holds (see
    // RepairInterrupted). Then fails before writing anything as CheckReplacement
    // does. kSourceFailed and kIo may come after new data went into free
    // clusters, still before any FAT or directory change; a failure after the
    // first FAT write leaves the volume refusing further writes until it is
    // opened again (and the log's record for the next one to repair). The
    // source may read another file of this same volume: nothing it reads
    // changes before the new data is in place.
    void ReplaceFile(const DirPath& folder, std::string_view name, std::uint64_t size_bytes,
                     const ByteSource& source, DosTimestamp stamp = DosTimestamp::Now());

    // The checks ReplaceFile makes before it writes, alone: throws what it
    // would throw then, and writes nothing. kAccessDenied (read-only device,
    // read-only entry), kIsADirectory (a folder), kInvalidName, kDirectoryFull,
    // kNoSpace (not enough free clusters while the old file's still count as
    // used), kCorrupt (damage, as listed at the top). Without a size, the
    // checks of the name, the folder and the entry alone.
    void CheckReplacement(const DirPath& folder, std::string_view name,
                          std::optional<std::uint64_t> size_bytes) const;

    // Keeps the intent of each replacement in `log` (which must outlive the
    // volume), and repairs what it holds before the next one.
    void UseIntentLog(IntentLog* log);
    // Finishes or undoes the replacement the log holds, if any, touching
    // nothing else: when the file's entry points at the new chain the old
    // one is freed, else the new one is (and a folder grown for the entry
    // shrinks back), in every FAT copy. A record that no longer matches the
    // volume (another program changed the file or took the clusters since),
    // or whose chains are not the ones its entries name, is dropped and
    // nothing is written. Then drops the record. Gives what
    // was done, or nothing when there was no record. Throws kCorrupt for
    // damage that is not ours (the log keeps its record then), kIo.
    std::optional<RepairOutcome> RepairInterrupted();

    // Free space counted from the FAT (never FAT32's FSInfo hint).
    std::uint64_t free_bytes() const;

    // The check of the whole FAT before a replacement reads all of it, which
    // on a large volume costs more than the write. What it would find can
    // be known from before instead: a FAT that was sound stays sound through
    // a replacement of ours. After a ReplaceFile that returned, TableNote
    // gives a note of that (empty when there is none); a caller that can
    // tell that nobody has written the image since (its file's identity and
    // change times, say) may hand the note to a later volume over the same
    // image with VouchForTable, whose checks and replacements then read only
    // the FAT sectors they need. A note that does not fit the volume, or a
    // replacement of another file than the note's, is checked in full all
    // the same; a repair of a cut-off replacement forgets the note.
    std::string TableNote() const;
    void VouchForTable(const std::string& note);

private:
    friend class FatFileReader;
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fat
