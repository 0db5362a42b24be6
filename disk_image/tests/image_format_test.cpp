// SPDX-License-Identifier: GPL-3.0-or-later
// Telling an image's container format from its header, on images qemu-img
// made (and a few it cannot make, written by hand from the formats'
// specifications): each format taken, and each refusal with its reason.
#include "disk_image/image_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "disk_containers.h"
#include "fat_images.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using disk_image::ContainerFormat;
using disk_image::DetectImageFormat;
using disk_image::ImageAccess;
using disk_image::OpenImageFile;
using fat::ImageError;
using Reason = fat::ImageError::Reason;
using test_support::MarkVdiDifferencing;
using test_support::MarkVhdDifferencing;
using test_support::MarkVhdxDifferencing;
using test_support::MustRun;
using test_support::Patch;
using test_support::Quote;
using test_support::SetBits;
using test_support::Slurp;
using test_support::TempDir;
using test_support::WriteFile;
using test_support::WriteVmdkDescriptor;

// Builds one image per table row with qemu-img, bximage or a hand-made patch, and checks what
// DetectImageFormat makes of its header. The rows of kTaken must be recognised with the right
// container, description and extent files; those of kRefused must end in an ImageError with the
// right reason and message. Each row gets a folder of its own, where its make function may also
// put backing, data or extent files. The helpers pass format and options to the shell as one
// unquoted string, so a path inside it has to be quoted by the caller.
void QemuImgCreate(const fs::path& image, const std::string& format_and_options,
                   const std::string& size = "16M") {
    MustRun("qemu-img create -q -f " + format_and_options + " " + Quote(image) + " " + size);
}

// A FAT volume converted by qemu-img into `format_and_options`.
void Converted(const fs::path& image, const std::string& format_and_options) {
    // The raw source stays beside the image, in the row's temporary folder, and goes away with it.
    const fs::path raw = image.parent_path() / "source.raw";
    MustRun("mkfs.fat -C " + Quote(raw) + " 16384 -F 16 >/dev/null");
    // Converting a real volume gives the container allocated data, where QemuImgCreate gives an
    // empty disk.
    MustRun("qemu-img convert -O " + format_and_options + " " + Quote(raw) + " " + Quote(image));
}

// A 10 MB hard disk image in Bochs' `mode`, made by bximage.
void Bximage(const fs::path& image, const std::string& mode) {
    MustRun("bximage -func=create -hd=10M -imgmode=" + mode + " -q " + Quote(image) +
            " >/dev/null");
}

// One row of the recognition test. The description need only contain the given text, but the list
// of extent files must match in full and in order.
struct Taken {
    const char* name;
    void (*make)(const fs::path& image);
    ContainerFormat container;
    const char* description;                // a part of it
    std::vector<std::string> extent_files;  // for VMDK descriptors
};

const Taken kTaken[] = {
    {"raw FAT volume",
     [](const fs::path& p) { MustRun("mkfs.fat -C " + Quote(p) + " 1440 >/dev/null"); },
     ContainerFormat::kRaw,
     "a raw disk image",
     {}},
    {"fixed VHD",
     [](const fs::path& p) { QemuImgCreate(p, "vpc -o subformat=fixed"); },
     ContainerFormat::kFixedVhd,
     "a fixed VHD",
     {}},
    {"dynamic VHD",
     [](const fs::path& p) { Converted(p, "vpc -o subformat=dynamic"); },
     ContainerFormat::kDynamicVhd,
     "a dynamic VHD",
     {}},
    {"qcow2 version 3",
     [](const fs::path& p) { Converted(p, "qcow2"); },
     ContainerFormat::kQcow2,
     "a qcow2 image (version 3)",
     {}},
    {"qcow2 version 2",
     [](const fs::path& p) { Converted(p, "qcow2 -o compat=0.10"); },
     ContainerFormat::kQcow2,
     "a qcow2 image (version 2)",
     {}},
    {"qcow2 over a backing file",
     [](const fs::path& p) {
         // The backing file lies beside the image because the image names it without a folder. The
         // empty size in the next line leaves qemu-img to take the size from the backing file.
         Converted(p.parent_path() / "base.qcow2", "qcow2");
         QemuImgCreate(p, "qcow2 -b base.qcow2 -F qcow2", "");
     },
     ContainerFormat::kQcow2,
     "(version 3) over the backing file base.qcow2",
     {}},
    {"VDI, dynamic",
     [](const fs::path& p) { Converted(p, "vdi"); },
     ContainerFormat::kVdi,
     "a VirtualBox VDI image (dynamic)",
     {}},
    {"VDI, fixed",
     [](const fs::path& p) { QemuImgCreate(p, "vdi -o static=on"); },
     ContainerFormat::kVdi,
     "a VirtualBox VDI image (fixed)",
     {}},
    {"VMDK monolithicSparse",
     [](const fs::path& p) { Converted(p, "vmdk"); },
     ContainerFormat::kVmdk,
     "a VMware VMDK image (monolithicSparse)",
     {}},
    {"VMDK monolithicFlat",
     [](const fs::path& p) { Converted(p, "vmdk -o subformat=monolithicFlat"); },
     ContainerFormat::kVmdk,
     "(monolithicFlat)",
     {"disk-flat.vmdk"}},
    {"VMDK twoGbMaxExtentSparse",
     [](const fs::path& p) { QemuImgCreate(p, "vmdk -o subformat=twoGbMaxExtentSparse", "5G"); },
     ContainerFormat::kVmdk,
     "(twoGbMaxExtentSparse)",
     {"disk-s001.vmdk", "disk-s002.vmdk", "disk-s003.vmdk"}},
    {"VMDK descriptor with a ZERO extent, which has no file",
     [](const fs::path& p) {
         // Besides the ZERO extent this has CRLF line ends and a read-only extent of no sectors.
         // Neither may cause a refusal, and the file "x" of the empty extent must not be listed.
         WriteVmdkDescriptor(
             p, "monolithicFlat",
             "RW 2048 FLAT \"disk-flat.vmdk\" 0\r\nRW 2048 ZERO\r\nRDONLY 0 FLAT \"x\" 0");
     },
     ContainerFormat::kVmdk,
     "(monolithicFlat)",
     {"disk-flat.vmdk"}},
    {"VHDX",
     [](const fs::path& p) { Converted(p, "vhdx"); },
     ContainerFormat::kVhdx,
     "a VHDX image",
     {}},
};

TEST(ImageFormat, TellsEachFormatFromItsHeader) {
    for (const Taken& row : kTaken) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // Every row uses this name whatever its format, so the file's extension cannot be what
        // tells them apart. The VMDK rows also rely on it: qemu-img derives names such as
        // disk-flat.vmdk from it.
        const fs::path image = dir / "disk.vmdk";
        row.make(image);
        const auto file = OpenImageFile(image, ImageAccess::kReadOnly);
        const auto format = DetectImageFormat(*file, image.string());
        EXPECT_EQ(format.container, row.container);
        EXPECT_NE(format.description.find(row.description), std::string::npos)
            << format.description;
        EXPECT_EQ(format.extent_files, row.extent_files);
        // Only raw images and fixed VHDs are handled without QEMU; a new container in the table is
        // expected to be served by it unless this condition is changed.
        EXPECT_EQ(format.ServedByQemu(), row.container != ContainerFormat::kRaw &&
                                             row.container != ContainerFormat::kFixedVhd);
    }
}

// One row of the refusal test; message_part may stand anywhere in the error after the image's
// path.
struct Refused {
    const char* name;
    void (*make)(const fs::path& image);
    Reason reason;
    const char* message_part;
};

const Refused kRefused[] = {
    {"qcow version 1", [](const fs::path& p) { QemuImgCreate(p, "qcow"); },
     Reason::kUnsupportedFormat, "is an old qcow image (version 1)"},
    {"encrypted qcow2",
     [](const fs::path& p) {
         // The crypt method marked in the header rather than made by qemu-img: making a LUKS
         // key times the CPU, which some sandboxes cannot measure.
         QemuImgCreate(p, "qcow2");
         // Bytes 32 to 35 of a qcow2 header are the crypt method, in big-endian, and 2 stands for
         // LUKS. The length is given because the text begins with zero bytes.
         Patch(p, 32, std::string("\0\0\0\x02", 4));
     },
     Reason::kUnsupportedFormat, "is an encrypted qcow2 image"},
    {"qcow2 that QEMU marked corrupt",
     [](const fs::path& p) {
         QemuImgCreate(p, "qcow2");
         // The incompatible features are a big-endian 64-bit number at bytes 72 to 79, so the
         // lowest bits are in the last byte and bit 1 has the value 2.
         SetBits(p, 79, 2);  // incompatible feature bit 1
     },
     Reason::kUnsupportedFormat, "that QEMU has marked corrupt"},
    {"qcow2 with an external data file",
     [](const fs::path& p) {
         QemuImgCreate(p, "qcow2 -o data_file=" + Quote(p.parent_path() / "data.raw"));
     },
     Reason::kUnsupportedFormat, "keeps its data in an external file"},
    {"qcow2 whose backing file name lies past its end",
     [](const fs::path& p) {
         QemuImgCreate(p.parent_path() / "base.qcow2", "qcow2");
         QemuImgCreate(p, "qcow2 -b base.qcow2 -F qcow2", "");
         // Bytes 8 to 15 hold the offset of the backing file's name. It becomes 0x7F000000, nearly
         // 2 GiB and far past the end of this small file, while the name's length stays as
         // qemu-img wrote it.
         Patch(p, 8, std::string("\0\0\0\0\x7f\0\0\0", 8));
     },
     Reason::kCorrupt, "whose header is cut short"},
    {"differencing VHD",
     [](const fs::path& p) {
         QemuImgCreate(p, "vpc -o subformat=dynamic");
         MarkVhdDifferencing(p);
     },
     Reason::kUnsupportedFormat, "is a differencing VHD"},
    {"VDI with a parent UUID",
     [](const fs::path& p) {
         QemuImgCreate(p, "vdi");
         MarkVdiDifferencing(p);
     },
     Reason::kUnsupportedFormat, "differencing disk"},
    {"VDI with a link UUID",
     [](const fs::path& p) {
         QemuImgCreate(p, "vdi");
         // The text is exactly 16 bytes, the size of a UUID, and fills the link field, which is
         // all zeros in a disk without a parent. The parent field after it stays untouched, so the
         // link alone must lead to the refusal.
         Patch(p, 0x1A8, "link uuid 123456");
     },
     Reason::kUnsupportedFormat, "differencing disk"},
    {"VDI of the differencing type",
     [](const fs::path& p) {
         QemuImgCreate(p, "vdi");
         // The image type is a little-endian number at 0x4C, and 4 is the differencing type. Both
         // UUID fields stay empty here, so the type alone must be enough.
         Patch(p, 0x4C, std::string("\x04\0\0\0", 4));
     },
     Reason::kUnsupportedFormat, "differencing disk"},
    {"VHDX with a parent",
     [](const fs::path& p) {
         QemuImgCreate(p, "vhdx");
         MarkVhdxDifferencing(p);
     },
     Reason::kUnsupportedFormat, "is a differencing VHDX"},
    {"VHDX cut short",
     [](const fs::path& p) {
         QemuImgCreate(p, "vhdx");
         // 200 KiB falls inside the first region table, which takes up 64 KiB from 192 KiB on. The
         // signature at the start survives, so the file is still known as a VHDX.
         fs::resize_file(p, 200 * 1024);
     },
     Reason::kCorrupt, "cut short"},
    {"streamOptimized VMDK",
     [](const fs::path& p) { QemuImgCreate(p, "vmdk -o subformat=streamOptimized"); },
     Reason::kUnsupportedFormat, "is a streamOptimized VMDK"},
    {"seSparse VMDK",
     [](const fs::path& p) {
         WriteVmdkDescriptor(p, "seSparse", "RW 2048 SESPARSE \"disk-flat.vmdk\"");
     },
     Reason::kUnsupportedFormat, "is a seSparse VMDK"},
    {"VMDK with a seSparse extent",
     [](const fs::path& p) {
         // The descriptor's own type is an accepted one, so this is refused only if the extent
         // lines are checked as well.
         WriteVmdkDescriptor(p, "monolithicFlat", "RW 2048 SESPARSE \"disk-flat.vmdk\"");
     },
     Reason::kUnsupportedFormat, "with SESPARSE extents"},
    {"VMDK extent outside the descriptor's folder",
     [](const fs::path& p) {
         WriteVmdkDescriptor(p, "monolithicFlat", "RW 2048 FLAT \"/dev/sda\" 0");
     },
     Reason::kUnsupportedFormat, "beside the descriptor"},
    {"VMDK extent mapped onto a device",
     [](const fs::path& p) {
         WriteVmdkDescriptor(p, "vmfs", "RW 2048 VMFSRDM \"disk-flat.vmdk\"");
     },
     Reason::kUnsupportedFormat, "onto a device"},
    {"VMDK read-only extent",
     [](const fs::path& p) {
         // The read-only extent has 1024 sectors here, unlike the empty one in kTaken, so part of
         // the disk could not be written.
         WriteVmdkDescriptor(
             p, "monolithicFlat",
             "RW 1024 FLAT \"disk-flat.vmdk\" 0\nRDONLY 1024 FLAT \"disk-flat.vmdk\" 1024");
     },
     Reason::kUnsupportedFormat, "with a RDONLY extent"},
    {"VMDK descriptor of a raw device",
     [](const fs::path& p) {
         WriteVmdkDescriptor(p, "fullDevice", "RW 2048 FLAT \"disk-flat.vmdk\" 0");
     },
     Reason::kUnsupportedFormat, "(fullDevice)"},
    {"VMDK descriptor without extents",
     [](const fs::path& p) { WriteVmdkDescriptor(p, "monolithicFlat", ""); }, Reason::kCorrupt,
     "names no extent"},
    {"VMDK extent file opened without its descriptor",
     [](const fs::path& p) {
         // A split disk keeps its descriptor in split.vmdk and its data in split-s001.vmdk. Moving
         // the data file to the tested path presents a sparse extent with no descriptor in it.
         QemuImgCreate(p.parent_path() / "split.vmdk", "vmdk -o subformat=twoGbMaxExtentSparse");
         fs::rename(p.parent_path() / "split-s001.vmdk", p);
     },
     Reason::kUnsupportedFormat, "a VMDK extent file without a descriptor"},
    {"VMware 3 COWD disk",
     [](const fs::path& p) { WriteFile(p, "COWD" + std::string(4092, '\0')); },
     Reason::kUnsupportedFormat, "(COWD)"},
    // Bochs' own layouts, as its bximage makes them; a redo log is Bochs'
    // growing header under another subtype.
    {"Bochs growing image", [](const fs::path& p) { Bximage(p, "growing"); },
     Reason::kUnsupportedFormat, "is a Bochs growing image: QEMU reads it only"},
    {"Bochs sparse image", [](const fs::path& p) { Bximage(p, "sparse"); },
     Reason::kUnsupportedFormat, "is a Bochs sparse image"},
    {"Bochs undoable redo log",
     [](const fs::path& p) {
         Bximage(p, "growing");
         // The header's subtype starts at byte 48. Nine bytes take in the closing zero, so nothing
         // of the longer field's old text can trail the new name.
         Patch(p, 48, std::string("Undoable\0", 9));
     },
     Reason::kUnsupportedFormat, "is a Bochs undoable redo log"},
    {"Bochs volatile redo log",
     [](const fs::path& p) {
         Bximage(p, "growing");
         Patch(p, 48, std::string("Volatile\0", 9));
     },
     Reason::kUnsupportedFormat, "is a Bochs volatile redo log"},
};

// Each row must be refused by DetectImageFormat itself, with a message that starts with the
// image's path.
TEST(ImageFormat, RefusesWhatCannotBeWrittenInPlaceSayingWhy) {
    for (const Refused& row : kRefused) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path image = dir / "disk.vmdk";
        row.make(image);
        // Opened outside the try block, so an ImageError from opening the file is not mistaken for
        // the refusal under test.
        const auto file = OpenImageFile(image, ImageAccess::kReadOnly);
        try {
            const auto format = DetectImageFormat(*file, image.string());
            // Reached only if no error was thrown; it names what the image was taken for.
            ADD_FAILURE() << "taken as " << format.description;
        } catch (const ImageError& e) {
            EXPECT_EQ(e.reason(), row.reason) << e.what();
            EXPECT_NE(std::string(e.what()).find(row.message_part), std::string::npos) << e.what();
            // rfind with position 0 looks at the start only, so 0 means the message begins with
            // the path and anything else gives npos.
            EXPECT_EQ(std::string(e.what()).rfind(image.string(), 0), 0U) << e.what();
        }
    }
}

}  // namespace
