// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the FAT volume in each layout the engine takes (MBR primary and
// logical partitions, fixed VHD), and refusing every other with a message
// that names what was found, the image left byte for byte as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "disk_image/disk_image.h"
#include "fat_images.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using disk_image::DiskImage;
using disk_image::ImageAccess;
using disk_image::ImageLayout;
using fat::ImageError;
using Reason = fat::ImageError::Reason;
using test_support::FsckFindings;
using test_support::Mcopy;
using test_support::Mtype;
using test_support::MustRun;
using test_support::Noise;
using test_support::Patch;
using test_support::Quote;
using test_support::Slurp;
using test_support::TempDir;
using test_support::WriteFile;

// The system's qemu-nbd, as the program is told of it, for the formats QEMU
// serves.
disk_image::QemuNbdProgram SystemQemuNbd() {
    // The newline that ends the shell's answer is cut off, as it would otherwise become part of
    // the path.
    return {fs::path(MustRun("command -v qemu-nbd | tr -d '\\n'")),
            {},
            fs::path(MustRun("command -v qemu-img | tr -d '\\n'"))};
}

// Partition tables count in sectors, so an LBA times this gives the byte offset that Patch and the
// mtools helpers take.
constexpr std::uint64_t kSector = 512;

// Little-endian, as the MBR stores its numbers: 2048 (0x800) becomes the bytes 00 08 00 00.
std::string Le32(std::uint32_t v) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    }
    return bytes;
}

// Big-endian, as the VHD footer stores its numbers: Be(4, 4) gives 00 00 00 04. The width may be 8
// at most, since a shift by 64 bits or more is undefined.
std::string Be(std::uint64_t v, int width) {
    std::string bytes(static_cast<std::size_t>(width), '\0');
    for (int i = 0; i < width; ++i) {
        bytes[static_cast<std::size_t>(width - 1 - i)] = static_cast<char>(v >> (8 * i));
    }
    return bytes;
}

// Writes one partition table entry (index 0..3) and the signature into the
// sector at `table_lba`.
void PutPartition(const fs::path& image, std::uint64_t table_lba, int index, std::uint8_t type,
                  std::uint32_t first_lba, std::uint32_t sector_count) {
    // Only the type (byte 4), the first sector (byte 8) and the sector count (byte 12) are filled
    // in. The boot flag and the CHS addresses stay zero, so a reader has to go by the LBA fields.
    std::string entry(16, '\0');
    entry[4] = static_cast<char>(type);
    entry.replace(8, 4, Le32(first_lba));
    entry.replace(12, 4, Le32(sector_count));
    // The table starts at byte 446 with 16 bytes to an entry, so index 1 of sector 0 lands at byte
    // 462. Only this entry is overwritten, which lets several calls build up one table.
    Patch(image, table_lba * kSector + 446 + 16 * static_cast<std::uint64_t>(index), entry);
    Patch(image, table_lba * kSector + 510, "\x55\xAA");
}

// Appends a fixed VHD footer (cookie, current size, disk type 2).
void AppendVhdFooter(const fs::path& image, std::uint32_t disk_type = 2) {
    // Taken before the footer is appended, so the size recorded in it is that of the disk alone,
    // without the footer's own 512 bytes.
    const std::uint64_t size = fs::file_size(image);
    // Fields not set below stay zero, the checksum at byte 64 included.
    std::string footer(512, '\0');
    footer.replace(0, 8, "conectix");
    // The original size goes here and the current size at byte 48. They start out equal; the
    // truncated VHD case later overwrites only the second.
    footer.replace(40, 8, Be(size, 8));
    footer.replace(48, 8, Be(size, 8));
    // In the VHD format 2 is a fixed disk, 3 a dynamic one and 4 a differencing one.
    footer.replace(60, 4, Be(disk_type, 4));
    std::ofstream(image, std::ios::binary | std::ios::app) << footer;
}

// A new file made this way reads as zeros throughout, so its first sector is blank until a table
// or volume is written, and it takes up next to no space.
void MakeSparse(const fs::path& image, std::uint64_t size_bytes) {
    MustRun("truncate -s " + std::to_string(size_bytes) + " " + Quote(image));
}

// The parts of an NTFS boot sector that name it (a jump, the OEM name
// "NTFS    ", 512 bytes per sector, the signature) at `lba`, as no tool here
// makes NTFS.
void PutNtfsBootSector(const fs::path& image, std::uint64_t lba) {
    // The length is given because the text holds a zero byte, at which a plain C string would end:
    // 3 bytes of jump, 8 of name and 2 of sector size make 13. The last two, 00 02, are 512 in
    // little-endian.
    Patch(image, lba * kSector, std::string("\xEB\x52\x90NTFS    \x00\x02", 13));
    Patch(image, lba * kSector + 510, "\x55\xAA");
}

// mkfs.exfat's volume moved to start at `lba`, sector 0 left blank.
void MakeExfatAt(const fs::path& image, std::uint64_t lba) {
    MakeSparse(image, 16 << 20);
    MustRun("mkfs.exfat " + Quote(image) + " >/dev/null");
    // Without conv=notrunc, dd would cut the image off at the seek position before copying.
    MustRun("dd if=" + Quote(image) + " of=" + Quote(image) +
            " bs=512 count=4096 seek=" + std::to_string(lba) + " conv=notrunc status=none");
    // Wipes the boot sector mkfs.exfat left at the start, which would make the whole disk look
    // like an exFAT volume. A partition table must therefore be written after this function has
    // run, or it is wiped too.
    Patch(image, 0, std::string(512, '\0'));
}

// mkfs.fat at `first_lba` of an existing image, for `kib` KiB.
void MakeFatAt(const fs::path& image, std::uint64_t first_lba, int kib, const char* options) {
    // The offset counts sectors but the size counts KiB, so a partition of 32768 sectors takes
    // 16384 here. The options go in unquoted and may hold several words.
    MustRun("mkfs.fat --offset " + std::to_string(first_lba) + " " + options + " " + Quote(image) +
            " " + std::to_string(kib) + " >/dev/null 2>&1");
}

// One row of the layout test: how to make an image, and the layout and place that DiskImage::Open
// must report for it.
struct Layout {
    const char* name;
    ImageLayout layout;
    std::uint64_t volume_lba;  // where the volume starts in the disk
    // Makes the image at the path; LOGO.SYS is copied in afterwards.
    void (*make)(const fs::path& image);
};

// The volume_lba of a row must be the sector at which its make function formats the volume, as the
// test uses it both to reach the volume with mtools and to check the offset Open found.
const Layout kLayouts[] = {
    {"raw FAT16 volume", ImageLayout::kRawVolume, 0,
     [](const fs::path& image) {
         MustRun("mkfs.fat -C " + Quote(image) + " 16384 -F 16 >/dev/null");
     }},
    {"MBR, primary FAT16 (06) after a Linux one", ImageLayout::kPartitioned, 4096,
     [](const fs::path& image) {
         // 24 MiB is 49152 sectors, and the FAT partition ends at 4096 + 32768 = 36864, inside the
         // disk. The Linux partition comes first, so taking the first entry unseen would fail.
         MakeSparse(image, 24 << 20);
         PutPartition(image, 0, 0, 0x83, 2048, 2048);
         PutPartition(image, 0, 1, 0x06, 4096, 32768);
         MakeFatAt(image, 4096, 16384, "-F 16");
     }},
    {"MBR, FAT32 LBA (0C)", ImageLayout::kPartitioned, 2048,
     [](const fs::path& image) {
         MakeSparse(image, 40 << 20);
         PutPartition(image, 0, 0, 0x0C, 2048, 70000);
         // One sector per cluster gives these 70000 sectors some 68900 clusters, above the 65525
         // that FAT32 needs; larger clusters would bring the count below it.
         MakeFatAt(image, 2048, 35000, "-F 32 -s 1");
     }},
    {"MBR, FAT12 logical drive in an extended partition (0F)", ImageLayout::kPartitioned,
     2048 + 4096 + 63,
     [](const fs::path& image) {
         MakeSparse(image, 8 << 20);
         PutPartition(image, 0, 0, 0x83, 2048, 2048);
         // The extended partition runs from sector 4096 to 16096, within the 16384 sectors of the
         // 8 MiB disk.
         PutPartition(image, 0, 1, 0x0F, 4096, 12000);
         // The first record holds a Linux logical drive and the link on.
         PutPartition(image, 4096, 0, 0x83, 63, 1000);
         // A link counts from the start of the extended partition, so 2048 means sector 4096 +
         // 2048 = 6144, where the next record is written.
         PutPartition(image, 4096, 1, 0x05, 2048, 6000);
         // A logical drive counts from its own record instead: 6144 + 63 = 6207, the row's
         // volume_lba. Its 5000 sectors are the 2500 KiB formatted below.
         PutPartition(image, 4096 + 2048, 0, 0x01, 63, 5000);
         MakeFatAt(image, 4096 + 2048 + 63, 2500, "-F 12");
     }},
    {"fixed VHD, raw FAT12 volume", ImageLayout::kFixedVhd, 0,
     [](const fs::path& image) {
         MustRun("mkfs.fat -C " + Quote(image) + " 1440 -F 12 >/dev/null");
         AppendVhdFooter(image);
     }},
    {"fixed VHD made by qemu-img, MBR, FAT16 (0E)", ImageLayout::kFixedVhd, 2048,
     [](const fs::path& image) {
         // With force_size=on QEMU keeps the 20M exactly and does not round it to a CHS geometry.
         // The footer sits at the end of the file, so the table and volume written next leave it
         // alone.
         MustRun("qemu-img create -q -f vpc -o subformat=fixed,force_size=on " + Quote(image) +
                 " 20M");
         PutPartition(image, 0, 0, 0x0E, 2048, 30000);
         MakeFatAt(image, 2048, 15000, "-F 16");
     }},
};

// Copies a file in with mtools, reads and replaces it through DiskImage, then checks the result
// with mtools and fsck.fat, so that the engine's writing is judged by other programs than itself.
TEST(DiskImage, FindsTheVolumeInEachLayoutAndWritesItThere) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        TempDir dir;
        const fs::path image = dir / "disk.img";
        layout.make(image);
        const std::uint64_t offset = layout.volume_lba * kSector;
        const std::string old_logo = Noise(3000, 1);
        WriteFile(dir / "old", old_logo);
        Mcopy(image, offset, dir / "old", "::LOGO.SYS");
        const std::string before = Slurp(image);

        // Far longer than the 3000 bytes it replaces, so the new file cannot fit in the old one's
        // clusters and the FAT has to change too.
        const std::string new_logo = Noise(70000, 2);
        {
            // The block around this closes the image before other tools read it below.
            const auto opened = DiskImage::Open(image, ImageAccess::kReadWrite, SystemQemuNbd());
            EXPECT_EQ(opened->location().layout, layout.layout) << opened->location().description;
            EXPECT_EQ(opened->location().offset_bytes, offset);
            // Asked for in lower case although the file was stored as LOGO.SYS: the lookup must
            // ignore case.
            const std::vector<std::byte> read = opened->volume().ReadFile({}, "logo.sys");
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.data()), read.size()),
                      old_logo);
            std::size_t position = 0;
            opened->volume().ReplaceFile(
                {}, "LOGO.SYS", new_logo.size(), [&](std::span<std::byte> buffer) {
                    // Hands over at most what the buffer holds and moves position on; once all
                    // 70000 bytes are given, further calls return 0.
                    const std::size_t n = std::min(buffer.size(), new_logo.size() - position);
                    std::memcpy(buffer.data(), new_logo.data() + position, n);
                    position += n;
                    return n;
                });
        }
        // Compared inside EXPECT_TRUE, so a failure does not print 70000 bytes of noise.
        EXPECT_TRUE(Mtype(image, offset, "::LOGO.SYS").output == new_logo);
        // Outside the volume (partition table, other partitions, the VHD
        // footer) nothing changed; fsck.fat finds the volume itself clean.
        const std::string after = Slurp(image);
        // Fatal on a mismatch, because the substr calls below throw when their start lies past the
        // end of a shortened image.
        ASSERT_EQ(after.size(), before.size());
        // For a volume at offset 0 this compares two empty strings; it has weight only where a
        // partition table comes first.
        EXPECT_EQ(after.substr(0, offset), before.substr(0, offset));
        if (layout.layout == ImageLayout::kFixedVhd) {
            EXPECT_EQ(after.substr(after.size() - 512), before.substr(before.size() - 512));
        }
        // Cut out from the volume's first byte on, so that fsck.fat finds the boot sector at the
        // start of the file it is given.
        WriteFile(dir / "volume.img", after.substr(offset));
        EXPECT_EQ(FsckFindings(dir / "volume.img"), std::vector<std::string>{});
    }
}

// One row of the refusal test: an image to make, and the reason and a part of the message that
// Open must throw for it.
struct Refusal {
    const char* name;
    void (*make)(const fs::path& image);
    Reason reason;
    const char* message_part;
    bool convert_hint = false;  // a container format: the message shows the way to a raw image
};

const Refusal kRefusals[] = {
    // Containers QEMU serves are opened through it; the disk inside is then
    // judged as a raw one is.
    {"qcow2 of a blank disk",
     [](const fs::path& p) { MustRun("qemu-img create -q -f qcow2 " + Quote(p) + " 64M"); },
     Reason::kUnsupportedFormat, "its first sector is blank"},
    {"VDI of a blank disk",
     [](const fs::path& p) { MustRun("qemu-img create -q -f vdi " + Quote(p) + " 64M"); },
     Reason::kUnsupportedFormat, "its first sector is blank"},
    {"VMDK of a blank disk",
     [](const fs::path& p) { MustRun("qemu-img create -q -f vmdk " + Quote(p) + " 64M"); },
     Reason::kUnsupportedFormat, "its first sector is blank"},
    {"dynamic VHD of a blank disk",
     [](const fs::path& p) {
         MustRun("qemu-img create -q -f vpc -o subformat=dynamic " + Quote(p) + " 64M");
     },
     Reason::kUnsupportedFormat, "its first sector is blank"},
    {"GPT (protective MBR)",
     [](const fs::path& p) {
         MakeSparse(p, 4 << 20);
         // The protective entry of type EE covers all but sector 0 of the 8192 sectors in 4 MiB,
         // hence 8191. The GPT header's signature follows in sector 1, byte 512.
         PutPartition(p, 0, 0, 0xEE, 1, 8191);
         Patch(p, 512, "EFI PART");
     },
     Reason::kUnsupportedFormat, "has a GPT partition table"},
    {"MBR without a FAT partition",
     [](const fs::path& p) {
         MakeSparse(p, 4 << 20);
         PutPartition(p, 0, 0, 0x83, 2048, 4096);
         PutPartition(p, 0, 1, 0x07, 6144, 1000);
     },
     Reason::kUnsupportedFormat, "without a FAT partition (types found: 83, 07)"},
    {"FAT partition past the end of the disk",
     [](const fs::path& p) {
         MakeSparse(p, 4 << 20);
         // The partition would end at sector 2048 + 32768 = 34816, while the disk has only 8192.
         PutPartition(p, 0, 0, 0x06, 2048, 32768);
     },
     Reason::kCorrupt, "reaches past the end of the disk"},
    {"FAT partition without a FAT boot sector",
     [](const fs::path& p) {
         MakeSparse(p, 4 << 20);
         // This one does fit, ending at sector 6144 of 8192, so the refusal has to come from the
         // blank sector where the volume should start.
         PutPartition(p, 0, 0, 0x06, 2048, 4096);
     },
     Reason::kUnsupportedFormat, "the boot sector does not validate"},
    {"exFAT volume (mkfs.exfat)",
     [](const fs::path& p) {
         MakeSparse(p, 16 << 20);
         MustRun("mkfs.exfat " + Quote(p) + " >/dev/null");
     },
     Reason::kUnsupportedFormat, "an exFAT volume, which Windows 95 cannot read"},
    {"exFAT volume in a FAT-typed partition",
     [](const fs::path& p) {
         MakeExfatAt(p, 2048);
         // Comes after MakeExfatAt, which blanks sector 0.
         PutPartition(p, 0, 0, 0x0C, 2048, 28000);
     },
     Reason::kUnsupportedFormat, "an exFAT volume, which Windows 95 cannot read"},
    // Type 07 is NTFS's and exFAT's alike: the boot sector tells which.
    {"NTFS in a type-07 partition",
     [](const fs::path& p) {
         MakeSparse(p, 4 << 20);
         PutPartition(p, 0, 0, 0x07, 2048, 4096);
         PutNtfsBootSector(p, 2048);
     },
     Reason::kUnsupportedFormat,
     "(types found: 07); MBR partition 1 (type 07) holds an NTFS volume, which Windows 95 "
     "cannot read"},
    {"exFAT in a type-07 partition",
     [](const fs::path& p) {
         MakeExfatAt(p, 2048);
         PutPartition(p, 0, 0, 0x83, 30000, 2000);
         PutPartition(p, 0, 1, 0x07, 2048, 28000);
     },
     Reason::kUnsupportedFormat,
     "(types found: 83, 07); MBR partition 2 (type 07) holds an exFAT volume, which Windows 95 "
     "cannot read"},
    {"NTFS in a type-07 logical drive",
     [](const fs::path& p) {
         MakeSparse(p, 8 << 20);
         PutPartition(p, 0, 0, 0x05, 4096, 8000);
         PutPartition(p, 4096, 0, 0x07, 63, 4000);
         // The logical drive starts 63 sectors after its record at 4096, so the boot sector
         // belongs at sector 4159.
         PutNtfsBootSector(p, 4096 + 63);
     },
     Reason::kUnsupportedFormat,
     "logical drive 1 (type 07) of the extended partition holds an NTFS volume"},
    {"empty file", [](const fs::path& p) { WriteFile(p, ""); }, Reason::kUnsupportedFormat,
     "is empty"},
    {"shorter than a sector", [](const fs::path& p) { WriteFile(p, "FAT"); },
     Reason::kUnsupportedFormat, "too short for a disk image"},
    {"truncated volume",
     [](const fs::path& p) {
         MustRun("mkfs.fat -C " + Quote(p) + " 16384 -F 16 >/dev/null");
         // The boot sector still claims the full 16 MiB, of which half is now gone.
         fs::resize_file(p, 8 << 20);
     },
     Reason::kCorrupt, "the image is truncated"},
    {"garbage first sector",
     [](const fs::path& p) { WriteFile(p, Noise(512, 5) + std::string(1 << 20, '\0')); },
     Reason::kUnsupportedFormat, "is neither a FAT volume nor a disk with an MBR partition table"},
    {"blank disk", [](const fs::path& p) { MakeSparse(p, 1 << 20); }, Reason::kUnsupportedFormat,
     "its first sector is blank"},
    {"boot sector with 700 bytes per sector",
     [](const fs::path& p) {
         MustRun("mkfs.fat -C " + Quote(p) + " 1440 -F 12 >/dev/null");
         // Byte 11 of the boot sector holds the bytes per sector in little-endian: BC 02 is
         // 0x02BC, or 700.
         Patch(p, 11, std::string("\xBC\x02", 2));
     },
     Reason::kUnsupportedFormat, "bytes per sector is 700"},
    {"boot sector laid out for FAT32 with too few clusters",
     [](const fs::path& p) {
         // 8192 KiB are 16384 sectors, so even at one sector per cluster there are far fewer than
         // the 65525 clusters FAT32 needs.
         MustRun("mkfs.fat -C " + Quote(p) + " 8192 -F 32 -s 1 >/dev/null 2>&1");
     },
     Reason::kUnsupportedFormat, "laid out for FAT32 but the volume has"},
    {"fixed VHD footer claiming more disk than there is",
     [](const fs::path& p) {
         MustRun("mkfs.fat -C " + Quote(p) + " 1440 -F 12 >/dev/null");
         AppendVhdFooter(p);
         // The footer is the last 512 bytes and its current size lies at byte 48. It now claims 1
         // GiB for a disk of 1440 KiB.
         Patch(p, fs::file_size(p) - 512 + 48, Be(1ULL << 30, 8));
     },
     Reason::kCorrupt, "is a truncated fixed VHD"},
    {"VHD footer of a differencing disk",
     [](const fs::path& p) {
         MustRun("mkfs.fat -C " + Quote(p) + " 1440 -F 12 >/dev/null");
         AppendVhdFooter(p, 4);
     },
     Reason::kUnsupportedFormat, "is a differencing VHD", true},
    {"folder", [](const fs::path& p) { fs::create_directory(p); }, Reason::kNotAFile,
     "is a folder, not a disk image"},
    {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, Reason::kNotAFile,
     "is not a regular file"},
    {"missing", [](const fs::path&) {}, Reason::kNotFound, "No such file or directory"},
};

TEST(DiskImage, RefusesOtherFormatsAndLayoutsSayingWhatItFoundAndLeavesThemAlone) {
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const fs::path image = dir / "disk.img";
        r.make(image);
        // Only a regular file is read for the comparison: a FIFO without a writer would block the
        // test, and a folder or a missing file has no bytes to read.
        const bool regular = fs::is_regular_file(image);
        const std::string before = regular ? Slurp(image) : "";
        try {
            DiskImage::Open(image, ImageAccess::kReadWrite, SystemQemuNbd());
            // Reached only when Open did not throw.
            ADD_FAILURE() << "opened";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.reason(), r.reason) << e.what();
            EXPECT_NE(std::string(e.what()).find(r.message_part), std::string::npos) << e.what();
            if (r.convert_hint) {
                EXPECT_NE(std::string(e.what()).find("qemu-img convert -O raw"), std::string::npos)
                    << e.what();
            }
        }
        if (regular) {
            EXPECT_TRUE(Slurp(image) == before) << "the image changed";
        }
    }
}

// An image another program holds a lease on (a file server, or another
// Tessary for the moment of its look for the image's holders) opens once
// the lease holder has let go, though the open never blocks: here the lease
// holder lets go as soon as it is told that somebody opens the file.
TEST(DiskImage, OpensAnImageOnceALeaseOnItIsLetGoOf) {
    const TempDir dir;
    const fs::path image = dir / "win95.img";
    MustRun("truncate -s 4M " + Quote(image) + " && mkfs.fat -F 12 " + Quote(image));
    const int holder = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    // SIGURG is ignored by default, whereas SIGIO, which a broken lease sends otherwise, would end
    // the test program.
    ASSERT_EQ(fcntl(holder, F_SETSIG, SIGURG), 0);
    // The kernel grants a write lease only while nobody else has the file open, so it is taken
    // before DiskImage::Open is tried.
    ASSERT_EQ(fcntl(holder, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
    // Runs beside the open, since the main thread is busy in DiskImage::Open while the lease has
    // to go.
    std::thread lets_go([holder] {
        // The lease's kind changes to what it must become once an open
        // breaks it; for at most ten seconds.
        for (int i = 0; i < 10000 && fcntl(holder, F_GETLEASE) == F_WRLCK; ++i) {
            usleep(1000);
        }
        fcntl(holder, F_SETLEASE, F_UNLCK);
    });
    // Opening for reading is enough to break a write lease. EXPECT rather than ASSERT lets the
    // test go on to the join, without which destroying the running thread would end the program.
    EXPECT_NO_THROW(DiskImage::Open(image, ImageAccess::kReadOnly, SystemQemuNbd()));
    // The thread still uses the descriptor, so it must finish before close.
    lets_go.join();
    close(holder);
}

}  // namespace
