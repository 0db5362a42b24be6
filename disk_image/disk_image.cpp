// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the FAT volume in a disk image's layout. What is taken and what
// refused is in disk_image.h.
#include "disk_image/disk_image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "disk_image/image_backend.h"
#include "fat/byte_order.h"

namespace disk_image {

namespace {

using Reason = ImageError::Reason;
using Sector = std::array<std::uint8_t, 512>;

// Partition tables count in sectors of this size. It must equal the length of Sector, because the
// bounds checks made before ReadSector use it to prove that a full sector is there.
constexpr std::uint64_t kSectorBytes = 512;
// More links than any DOS fdisk makes; a longer chain of extended boot
// records is damage (or a loop).
constexpr int kMaxLogicalDrives = 128;

[[noreturn]] void Fail(Reason reason, const std::string& message) {
    throw ImageError(reason, message);
}

using fat::Be32;
using fat::Be64;
using fat::BootSectorProblem;
using fat::Le32;

// The array starts uninitialised, so this relies on Read filling the whole span or throwing, as
// FileBlockDevice does. Callers check first that a full sector lies at the offset.
Sector ReadSector(BlockDevice& device, std::uint64_t offset_bytes) {
    Sector sector;
    device.Read(offset_bytes, {reinterpret_cast<std::byte*>(sector.data()), sector.size()});
    return sector;
}

// Only the low eight bits count: 0x0E gives "0E", the form in which the messages list partition
// types.
std::string Hex2(unsigned v) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {kDigits[(v >> 4) & 0xF], kDigits[v & 0xF]};
}

// The last message of LocateInDisk spells out these same six types, so the two lists must change
// together.
bool IsFatPartitionType(std::uint8_t type) {
    return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C ||
           type == 0x0E;
}
// Both types mark a container for a chain of boot records, not a volume, and LocateInDisk follows
// either in the same way.
bool IsExtendedPartitionType(std::uint8_t type) {
    return type == 0x05 || type == 0x0F;
}

// What `first_lba` counts from depends on the table the entry was read from: the start of the disk
// in the MBR, the record itself or the extended partition's start in an extended boot record.
struct PartitionEntry {
    std::uint8_t status = 0;
    std::uint8_t type = 0;
    std::uint32_t first_lba = 0;
    std::uint32_t sector_count = 0;
};

// The table starts at byte 446 with 16 bytes an entry, so index 3 covers bytes 494 to 509, just
// before the signature at 510. The index must be 0 to 3.
PartitionEntry EntryAt(const Sector& sector, int index) {
    const std::uint8_t* e = sector.data() + 446 + 16 * index;
    return {e[0], e[4], Le32(e + 8), Le32(e + 12)};
}

// A sector that reads as an MBR: the signature, and four entries whose
// status bytes are 00 or 80 with at least one partition.
bool LooksLikeMbr(const Sector& sector) {
    if (sector[510] != 0x55 || sector[511] != 0xAA) {
        return false;
    }
    // Type 0 marks an unused slot. A signed sector whose four slots are all unused is not taken as
    // an MBR, so LocateInDisk reports it as no partition table.
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        const PartitionEntry e = EntryAt(sector, i);
        if (e.status != 0x00 && e.status != 0x80) {
            return false;
        }
        any = any || e.type != 0;
    }
    return any;
}

std::string ConvertHint(const std::string& image_name) {
    return "convert it to a raw image (qemu-img convert -O raw '" + image_name + "' '" +
           image_name + ".img') and use that file";
}

// Refuses the container formats recognisable by their first sector.
void RefuseKnownContainers(const Sector& head, const std::string& image_name) {
    // Returns only when the probe knows no container. A recognised one ends in an exception, so
    // LocateVolume can go on to treat sector 0 as disk content.
    const ContainerType* type = ProbeContainer(head);
    if (type == nullptr) {
        return;
    }
    std::string what(type->name);
    // The big-endian version at byte 4 tells qcow from qcow2: version 1 replaces the table's name
    // in the message.
    if (type->container == ContainerFormat::kQcow2 && Be32(head.data() + 4) == 1) {
        what = "a qcow image";
    }
    // Such a VHD starts with a copy of its footer, with the disk type at byte 60. A fixed VHD has
    // its footer only at the end, which is why LocateVolume reads the last sector as well.
    if (type->container == ContainerFormat::kDynamicVhd) {
        const std::uint32_t disk_type = Be32(head.data() + 60);
        what = disk_type == 4   ? "a differencing VHD"
               : disk_type == 3 ? "a dynamic VHD"
                                : "a VHD of disk type " + std::to_string(disk_type);
    }
    Fail(Reason::kUnsupportedFormat,
         image_name + " is " + what +
             ", which this program cannot write in place: " + ConvertHint(image_name));
}

// A boot sector problem that names the file system the sector is of instead.
bool IsOtherFileSystem(const std::string& boot_problem) {
    // Depends on the wording BootSectorProblem uses. If that wording changes, this test and the
    // prefix cut off in OtherFileSystemIn must change with it.
    return boot_problem.starts_with("it is an ");
}

// The largest argument is a sum of three 32-bit sector numbers (extended start, link and logical
// drive), so the product stays below 2^43 and cannot wrap.
std::uint64_t PartitionOffset(std::uint64_t lba) {
    return lba * kSectorBytes;
}

// What a partition that is not of a FAT type holds, when its boot sector
// names another file system: type 07 is NTFS's and exFAT's alike (and
// HPFS's). "; `description` holds an NTFS volume, which ...", or nothing.
std::string OtherFileSystemIn(BlockDevice& disk, std::uint64_t first_lba,
                              const std::string& description) {
    // The subtraction cannot wrap, because LocateInDisk has already refused disks shorter than a
    // sector. A partition out of range adds nothing here instead of failing, since the result only
    // extends a message about another failure.
    if (first_lba == 0 || PartitionOffset(first_lba) > disk.size_bytes() - kSectorBytes) {
        return "";
    }
    const Sector boot = ReadSector(disk, PartitionOffset(first_lba));
    const std::string problem =
        BootSectorProblem({reinterpret_cast<const std::byte*>(boot.data()), boot.size()});
    if (!IsOtherFileSystem(problem)) {
        return "";
    }
    return "; " + description + " holds " + problem.substr(std::strlen("it is "));
}

// The volume in the partition starting at `first_lba`, checked against the
// disk's size.
VolumeLocation PartitionVolume(std::uint64_t disk_bytes, std::uint64_t first_lba,
                               std::uint64_t sector_count, const std::string& description,
                               const std::string& image_name) {
    const std::uint64_t offset = PartitionOffset(first_lba);
    const std::uint64_t size = sector_count * kSectorBytes;
    // Sector 0 holds the partition table itself, so no volume can start there.
    if (first_lba == 0 || sector_count == 0) {
        Fail(Reason::kCorrupt, image_name + ": " + description + " is empty or starts at sector 0");
    }
    // The size is compared with the room left after the offset, which the first test keeps from
    // wrapping. On a disk of 2048 sectors, a partition at 63 with 1985 sectors ends exactly at the
    // end and passes; with 1986 it is refused.
    if (offset >= disk_bytes || size > disk_bytes - offset) {
        Fail(Reason::kCorrupt, image_name + ": " + description +
                                   " reaches past the end of the disk (a truncated image?)");
    }
    VolumeLocation location;
    location.layout = ImageLayout::kPartitioned;
    // LocateVolume overwrites `layout` for a fixed VHD, and this flag then still tells that the
    // volume came from a partition.
    location.partitioned = true;
    location.offset_bytes = offset;
    location.size_bytes = size;
    location.description = description;
    return location;
}

// Tries sector 0 as a FAT boot sector first and as a partition table second, because both kinds of
// sector end in 55 AA. The first FAT partition found wins: primary entries in table order, then
// logical drives in chain order. Offsets in the result count from the start of `disk`.
VolumeLocation LocateInDisk(BlockDevice& disk, const std::string& image_name) {
    const std::uint64_t disk_bytes = disk.size_bytes();
    if (disk_bytes < kSectorBytes) {
        Fail(Reason::kUnsupportedFormat,
             image_name + " holds no disk: it is shorter than one sector");
    }
    const Sector first = ReadSector(disk, 0);
    const std::string boot_problem =
        fat::BootSectorProblem({reinterpret_cast<const std::byte*>(first.data()), first.size()});
    if (boot_problem.empty()) {
        VolumeLocation location;
        location.layout = ImageLayout::kRawVolume;
        // Without a partition table there is no stated length to check here, so the volume gets
        // the whole disk.
        location.size_bytes = disk_bytes;
        location.description = "a FAT volume without a partition table";
        return location;
    }
    if (!LooksLikeMbr(first)) {
        if (IsOtherFileSystem(boot_problem)) {
            Fail(Reason::kUnsupportedFormat, image_name + " holds no FAT volume: " + boot_problem);
        }
        // A blank first sector gets its own wording, since a boot sector problem would tell the
        // user little about a disk that was never partitioned.
        const bool blank =
            std::all_of(first.begin(), first.end(), [](std::uint8_t b) { return b == 0; });
        Fail(Reason::kUnsupportedFormat,
             image_name + " is neither a FAT volume nor a disk with an MBR partition table (" +
                 (blank ? std::string("its first sector is blank")
                        : "its first sector is no partition table, and as a FAT boot sector " +
                              boot_problem) +
                 "); this program takes disk images holding a FAT drive");
    }
    // Gathers the type of each used entry passed on the way, for the message when no FAT partition
    // turns up.
    std::string types;
    // The partitions of other types, looked into only when no FAT partition
    // is found: their first sector and how the message names them.
    std::vector<std::pair<std::uint64_t, std::string>> others;
    std::optional<PartitionEntry> extended;
    // The extended partition is only noted here and walked after the loop, so a primary FAT
    // partition wins even from a later slot: with type 05 in slot 1 and 06 in slot 2, partition 2
    // is returned.
    for (int i = 0; i < 4; ++i) {
        const PartitionEntry e = EntryAt(first, i);
        if (e.type == 0xEE) {
            Fail(Reason::kUnsupportedFormat,
                 image_name +
                     " has a GPT partition table, which Windows 95 cannot read; make the "
                     "disk with an MBR (DOS) partition table and a FAT partition");
        }
        // Unused slots are skipped but still counted, so the number in a description is the slot's
        // place in the table.
        if (e.type == 0) {
            continue;
        }
        types += (types.empty() ? "" : ", ") + Hex2(e.type);
        if (IsFatPartitionType(e.type)) {
            return PartitionVolume(
                disk_bytes, e.first_lba, e.sector_count,
                "MBR partition " + std::to_string(i + 1) + " (type " + Hex2(e.type) + ")",
                image_name);
        }
        if (IsExtendedPartitionType(e.type)) {
            // Only the first extended partition is kept; a second one adds its type to the message
            // but its chain is not followed.
            if (!extended) {
                extended = e;
            }
        } else {
            others.emplace_back(e.first_lba, "MBR partition " + std::to_string(i + 1) + " (type " +
                                                 Hex2(e.type) + ")");
        }
    }
    if (extended) {
        // Each extended boot record holds one logical drive (relative to the
        // record) and the link to the next record (relative to the extended
        // partition's start).
        const std::uint64_t extended_start = extended->first_lba;
        std::uint64_t record_lba = extended_start;
        // The bound also ends a chain whose links form a loop. `n` counts records, including those
        // whose first entry is empty, and names the logical drive in messages.
        for (int n = 1; n <= kMaxLogicalDrives; ++n) {
            // Checked before each read, so that a link past the end is reported as a broken chain
            // and not as a failed read.
            if (PartitionOffset(record_lba) + kSectorBytes > disk_bytes) {
                Fail(Reason::kCorrupt, image_name +
                                           ": the extended partition's chain leads past "
                                           "the end of the disk (a truncated image?)");
            }
            const Sector record = ReadSector(disk, PartitionOffset(record_lba));
            // A record without the signature ends the walk quietly, and the search goes on to the
            // message about types found.
            if (record[510] != 0x55 || record[511] != 0xAA) {
                break;
            }
            const PartitionEntry logical = EntryAt(record, 0);
            const PartitionEntry link = EntryAt(record, 1);
            // The separator needs no test for an empty list, because the extended entry has
            // already put its own type there.
            if (logical.type != 0) {
                types += ", " + Hex2(logical.type);
            }
            if (IsFatPartitionType(logical.type)) {
                return PartitionVolume(disk_bytes, record_lba + logical.first_lba,
                                       logical.sector_count,
                                       "logical drive " + std::to_string(n) + " (type " +
                                           Hex2(logical.type) + ") of the extended partition",
                                       image_name);
            }
            // An extended type in the first slot holds no volume of its own, so it is left out of
            // the partitions looked into later.
            if (logical.type != 0 && !IsExtendedPartitionType(logical.type)) {
                others.emplace_back(record_lba + logical.first_lba,
                                    "logical drive " + std::to_string(n) + " (type " +
                                        Hex2(logical.type) + ") of the extended partition");
            }
            // A link of 0 would lead back to the first record, so it ends the chain just as a
            // missing link does.
            if (!IsExtendedPartitionType(link.type) || link.first_lba == 0) {
                break;
            }
            // With the extended partition at 2048 and a link of 4096, the next record is at 6144;
            // a logical drive stated there at 63 then starts at sector 6207. Adding the link to
            // the current record instead would go astray from the third record on.
            record_lba = extended_start + link.first_lba;
        }
    }
    // Reached only when the search has failed, so these extra boot sector reads cost nothing for
    // an image that is accepted.
    std::string other_file_systems;
    for (const auto& [first_lba, description] : others) {
        other_file_systems += OtherFileSystemIn(disk, first_lba, description);
    }
    Fail(Reason::kUnsupportedFormat,
         image_name + " has an MBR partition table without a FAT partition (types found: " + types +
             ")" + other_file_systems +
             "; Windows 95 needs a FAT partition of type 01, 04, 06, 0B, 0C or 0E");
}

}  // namespace

// Rules out containers before looking for a disk, since their first sector is a header and not
// disk content. Then it strips the footer of a fixed VHD, and only then does LocateInDisk read the
// layout.
VolumeLocation LocateVolume(BlockDevice& image, const std::string& image_name) {
    const std::uint64_t size = image.size_bytes();
    if (size == 0) {
        Fail(Reason::kUnsupportedFormat, image_name + " is empty: it holds no disk");
    }
    if (size < kSectorBytes) {
        Fail(Reason::kUnsupportedFormat, image_name + " is " + std::to_string(size) +
                                             " bytes long: too short for a disk image");
    }
    const Sector head = ReadSector(image, 0);
    RefuseKnownContainers(head, image_name);

    // A fixed VHD is the raw disk with a 512-byte footer after it.
    const Sector tail = ReadSector(image, size - kSectorBytes);
    if (IsVhdFooter(tail)) {
        const std::uint32_t disk_type = Be32(tail.data() + 60);
        // Type 2 is a fixed disk, the one VHD kind whose data lies in the file in plain order.
        if (disk_type != 2) {
            Fail(Reason::kUnsupportedFormat,
                 image_name + " is a " +
                     (disk_type == 3   ? std::string("dynamic")
                      : disk_type == 4 ? std::string("differencing")
                                       : "type " + std::to_string(disk_type)) +
                     " VHD, which this program cannot write in place: " + ConvertHint(image_name));
        }
        const std::uint64_t disk_bytes = size - kSectorBytes;
        const std::uint64_t stated = Be64(tail.data() + 48);
        // Only a footer stating more than the file holds is refused. If it states less, the disk
        // still takes all bytes before the footer.
        if (stated > disk_bytes) {
            Fail(Reason::kCorrupt, image_name + " is a truncated fixed VHD: its footer gives " +
                                       std::to_string(stated) + " bytes of disk, the file holds " +
                                       std::to_string(disk_bytes));
        }
        // The window hides the footer, so a volume without a partition table does not count those
        // 512 bytes as its own. It starts at 0, which keeps the offsets found inside it valid for
        // the whole image, as DiskImage::Open needs.
        WindowBlockDevice disk(image, 0, disk_bytes);
        VolumeLocation location = LocateInDisk(disk, image_name);
        location.layout = ImageLayout::kFixedVhd;
        location.description = "a fixed VHD holding " + location.description;
        return location;
    }
    return LocateInDisk(image, image_name);
}

std::unique_ptr<DiskImage> DiskImage::Open(const std::filesystem::path& path, ImageAccess access,
                                           const QemuNbdProgram& qemu_nbd) {
    ImageBackend backend = OpenImageBackend(path, access, qemu_nbd);
    return Open(std::move(backend.device), path.string(), std::move(backend.format));
}

// Builds a stack in which each layer refers to the one below: the device, a window on the volume's
// bytes, and the FAT volume on that window. If a step throws, the half-built image is released and
// the caller gets nothing.
std::unique_ptr<DiskImage> DiskImage::Open(std::unique_ptr<BlockDevice> device,
                                           const std::string& image_name, ImageFormat format) {
    std::unique_ptr<DiskImage> image(new DiskImage());
    image->location_ = LocateVolume(*device, image_name);
    if (format.ServedByQemu()) {
        image->location_.description =
            format.description + " holding " + image->location_.description;
    }
    // Moved only after its description has been read above. The device must be stored before the
    // window is made, because the window is built on `*image->device_`.
    image->format_ = std::move(format);
    image->device_ = std::move(device);
    image->window_ = std::make_unique<WindowBlockDevice>(
        *image->device_, image->location_.offset_bytes, image->location_.size_bytes);
    // The volume knows only its window, so the image name and the place found are added here; the
    // reason is passed on unchanged.
    try {
        image->volume_ = std::make_unique<fat::FatVolume>(*image->window_);
    } catch (const ImageError& e) {
        throw ImageError(e.reason(),
                         image_name + " (" + image->location_.description + "): " + e.what());
    }
    return image;
}

DiskImage::~DiskImage() = default;

}  // namespace disk_image
