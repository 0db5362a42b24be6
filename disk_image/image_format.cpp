// SPDX-License-Identifier: GPL-3.0-or-later
// Telling a disk image's container format from its header. What is taken
// and what refused, and why, is in image_format.h; the layouts read here are
// those of the formats' published specifications (qcow2, VDI 1.1, VMDK 4 and
// its descriptor, VHDX 1.0, VHD 1.0).
#include "disk_image/image_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "bochs_image.h"
#include "fat/byte_order.h"

namespace disk_image {
namespace {

using Reason = ImageError::Reason;
using Bytes = std::vector<std::uint8_t>;

// Recognises a disk image's container from its first sector, then reads just enough of its header
// to accept it or to refuse it with advice. DetectImageFormat is the entry: it matches the sector
// against one table of signatures and passes it to the reader for that format. Accepted images
// come back as an ImageFormat, with any backing and extent names as the image gives them, not yet
// looked up on disk. Refused and damaged ones leave by an ImageError whose reason tells them
// apart. File access goes through HeaderReader, which turns a header running past the end into a
// corrupt image.
constexpr std::uint64_t kSectorBytes = 512;
// A VMDK descriptor is a few hundred bytes; QEMU itself reads no more than
// a megabyte of one. Anything longer than this is not one we take.
constexpr std::uint64_t kMaxDescriptorBytes = 64 * 1024;
// VHDX: the two copies of the region table, and the most entries a table
// (regions or metadata items) may hold in its 64 KiB.
constexpr std::uint64_t kVhdxRegionTableOffsets[] = {192 * 1024, 256 * 1024};
// With a 32-byte table header and 32 bytes an entry, 32 + 2047 * 32 = 65536, exactly the 64 KiB of
// kVhdxTableBytes. The limit also bounds how much a damaged count can make the reader load.
constexpr std::uint32_t kVhdxMaxTableEntries = 2047;
constexpr std::uint64_t kVhdxTableBytes = 64 * 1024;
// The longest backing file name qcow2 allows.
constexpr std::uint32_t kQcow2MaxBackingNameBytes = 1023;

[[noreturn]] void Fail(Reason reason, const std::string& message) {
    throw ImageError(reason, message);
}

using fat::Be32;
using fat::Be64;
using fat::Le16;
using fat::Le32;
using fat::Le64;

// These views get their length by looking for the terminating zero, so a signature containing a
// zero byte would be cut short if it were written this way.
constexpr std::string_view kVmdkDescriptorMagic = "# Disk DescriptorFile";
constexpr std::string_view kQcowMagic = "QFI\xfb";
constexpr std::string_view kVdiMagic = "\x7f\x10\xda\xbe";  // 0xBEDA107F, little-endian
constexpr std::string_view kVmdkSparseMagic = "KDMV";
constexpr std::string_view kVmdkCowdMagic = "COWD";
constexpr std::string_view kVhdxMagic = "vhdxfile";
constexpr std::string_view kVhdMagic = "conectix";
constexpr std::string_view kBochsMagic = "Bochs Virtual HD Image";

// The first matching row wins. A row with a refusal text is recognised only to be turned down:
// DetectImageFormat refuses it, and QemuDriver passes over it. Every refusal text must contain
// "{hint}", which RefusalOf replaces with a command.
constexpr ContainerType kContainerTypes[] = {
    {ContainerSignature::kVmdkDescriptor,
     "a VMware VMDK image",
     0,
     kVmdkDescriptorMagic,
     ContainerFormat::kVmdk,
     "vmdk",
     {}},
    {ContainerSignature::kQcow,
     "a qcow2 image",
     0,
     kQcowMagic,
     ContainerFormat::kQcow2,
     "qcow2",
     {}},
    {ContainerSignature::kVdi,
     "a VirtualBox VDI image",
     0x40,
     kVdiMagic,
     ContainerFormat::kVdi,
     "vdi",
     {}},
    {ContainerSignature::kVmdkSparse,
     "a VMware VMDK image",
     0,
     kVmdkSparseMagic,
     ContainerFormat::kVmdk,
     "vmdk",
     {}},
    {ContainerSignature::kVmdkCowd, "a VMware 3 (COWD) VMDK image", 0, kVmdkCowdMagic,
     ContainerFormat::kVmdk, "vmdk", "a layout this program does not write; {hint}"},
    {ContainerSignature::kVhdx, "a VHDX image", 0, kVhdxMagic, ContainerFormat::kVhdx, "vhdx", {}},
    // Dynamic and differencing disks start with a copy of their footer.
    {ContainerSignature::kVhd,
     "a dynamic VHD",
     0,
     kVhdMagic,
     ContainerFormat::kDynamicVhd,
     "vpc",
     {}},
    {ContainerSignature::kBochs, "a Bochs growing, sparse or redo-log image", 0, kBochsMagic,
     ContainerFormat::kRaw, "bochs",
     "QEMU reads these only; {hint} makes a flat one, which Bochs takes as well"},
};

// The length test comes first, so memcmp never reads past a short buffer.
bool StartsWith(const Bytes& bytes, std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() &&
           std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

bool AllZero(const std::uint8_t* p, std::size_t count) {
    return std::all_of(p, p + count, [](std::uint8_t b) { return b == 0; });
}

// A name read from an image, fit for a message: printable ASCII kept,
// anything else a '?', at most 80 characters.
std::string Printable(std::string_view text) {
    std::string shown;
    for (const char c : text.substr(0, 80)) {
        shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text.size() > 80 ? shown + "..." : shown;
}

// The formats' GUIDs as stored on disk (the first three fields little-endian).
using Guid = std::array<std::uint8_t, 16>;
constexpr Guid kVhdxMetadataRegion = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                      0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
constexpr Guid kVhdxFileParameters = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                      0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
constexpr Guid kVhdxParentLocator = {0x2D, 0x5F, 0xD3, 0xA8, 0x0B, 0xB3, 0x4D, 0x45,
                                     0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C};

// `p` must have 16 readable bytes; the callers pass the start of 32-byte table entries.
bool IsGuid(const std::uint8_t* p, const Guid& guid) {
    return std::memcmp(p, guid.data(), guid.size()) == 0;
}

// Reads the header bytes of one format; a header that reaches past the end
// of the file is a truncated image.
class HeaderReader {
public:
    // Both arguments are kept as references, so the device and the name must outlive the reader.
    HeaderReader(BlockDevice& file, const std::string& image_name)
        : file_(file), image_name_(image_name) {}

    // Offsets and counts come from the image, so they are tested before anything is allocated.
    // Comparing `count` with size - offset avoids the sum offset + count, which could wrap: for a
    // 1000-byte file, offset 900 with count 200 fails because 200 > 100. A count of 0 at the very
    // end is allowed and gives no bytes.
    Bytes Read(std::uint64_t offset, std::uint64_t count, const std::string& what) {
        if (offset > file_.size_bytes() || count > file_.size_bytes() - offset) {
            Fail(Reason::kCorrupt,
                 image_name_ + " is " + what + " whose header is cut short (a truncated file?)");
        }
        Bytes bytes(static_cast<std::size_t>(count));
        file_.Read(offset, {reinterpret_cast<std::byte*>(bytes.data()), bytes.size()});
        return bytes;
    }

    std::uint64_t size_bytes() const { return file_.size_bytes(); }

private:
    BlockDevice& file_;
    const std::string& image_name_;
};

std::string RawHint(const std::string& image_name, const char* qemu_format) {
    return "qemu-img convert -f " + std::string(qemu_format) + " -O raw '" + image_name + "' '" +
           image_name + ".img'";
}

// A row's refusal, with the command that makes a raw copy of `image_name`.
std::string RefusalOf(const ContainerType& type, const std::string& image_name) {
    // The 6 is the length of "{hint}". If a text lacked it, `at` would be npos and replace would
    // throw std::out_of_range instead of giving the refusal.
    std::string text(type.refusal);
    const std::size_t at = text.find("{hint}");
    return text.replace(at, 6, RawHint(image_name, type.qemu_driver));
}

[[noreturn]] void Refuse(const std::string& image_name, const std::string& what,
                         const std::string& why_and_way_out) {
    Fail(Reason::kUnsupportedFormat, image_name + " is " + what + ": " + why_and_way_out);
}

// The fields are big-endian at fixed offsets up to byte 79, which is within `head` because
// DetectImageFormat hands over a full sector. Refusals come before the backing name is read, so an
// image that is turned down anyway needs no second read.
ImageFormat Qcow(HeaderReader& reader, const Bytes& head, const std::string& image_name) {
    const std::uint32_t version = Be32(head.data() + 4);
    if (version == 1) {
        Refuse(image_name, "an old qcow image (version 1)",
               "QEMU keeps that format for reading old images; it has no reference counts and "
               "qemu-img check cannot verify it, so this program does not write it; convert it "
               "to qcow2 (qemu-img convert -f qcow -O qcow2 '" +
                   image_name + "' '" + image_name + "2') and use that file");
    }
    if (version != 2 && version != 3) {
        Refuse(image_name, "a qcow2 image of version " + std::to_string(version),
               "no version this program knows; " + RawHint(image_name, "qcow2") +
                   " makes a raw copy if your QEMU reads it");
    }
    const std::string what = "a qcow2 image (version " + std::to_string(version) + ")";
    if (Be32(head.data() + 32) != 0) {
        Refuse(image_name, "an encrypted qcow2 image",
               "this program has no key to it; decrypt it with qemu-img convert (giving the key "
               "with --object secret) and use the copy");
    }
    // These feature bits exist only from version 3 on; in a version 2 file, bytes 72 and up lie
    // beyond the header and mean something else. Bit 1 is the corrupt mark and bit 2 the external
    // data file. Other bits are let through.
    if (version == 3) {
        const std::uint64_t incompatible = Be64(head.data() + 72);
        if ((incompatible & 2) != 0) {
            Refuse(image_name, what + " that QEMU has marked corrupt",
                   "QEMU will not write it until it is repaired; run qemu-img check -r all '" +
                       image_name + "' first");
        }
        if ((incompatible & 4) != 0) {
            Refuse(image_name, what + " that keeps its data in an external file",
                   "this program writes only images whose data lies in the image itself; " +
                       RawHint(image_name, "qcow2") + " makes one");
        }
    }
    ImageFormat format{ContainerFormat::kQcow2, what, {}, {}};
    const std::uint64_t backing_offset = Be64(head.data() + 8);
    const std::uint32_t backing_bytes = Be32(head.data() + 16);
    // An offset of 0 means no backing file, whatever the length field says. Otherwise the length
    // must be 1 to 1023 bytes, and a name reaching past the end of the file is reported by Read.
    if (backing_offset != 0) {
        if (backing_bytes == 0 || backing_bytes > kQcow2MaxBackingNameBytes) {
            Fail(Reason::kCorrupt, image_name + " is " + what + " whose backing file name is " +
                                       std::to_string(backing_bytes) + " bytes long");
        }
        const Bytes name = reader.Read(backing_offset, backing_bytes, what);
        // The stored name has no terminating zero, so its length must be given. `backing_file`
        // keeps the bytes unchanged because it is used as a path; only the description gets the
        // printable form.
        format.backing_file.assign(reinterpret_cast<const char*>(name.data()), name.size());
        format.description += " over the backing file " + Printable(format.backing_file);
    }
    return format;
}

ImageFormat Vdi(const Bytes& head, const std::string& image_name) {
    const std::uint32_t version = Le32(head.data() + 0x44);
    // The major version is in the upper 16 bits and the minor in the lower, so 0x00010001 is 1.1,
    // and 0x00010002 would be reported as "1.2".
    if (version != 0x00010001) {
        Refuse(image_name,
               "a VirtualBox VDI image of version " + std::to_string(version >> 16) + "." +
                   std::to_string(version & 0xFFFF),
               "QEMU writes version 1.1 only; VBoxManage clonemedium makes a current copy");
    }
    const std::uint32_t type = Le32(head.data() + 0x4C);
    // A nonzero value in either 16-byte field marks a disk with a parent. This is checked besides
    // the type, so a disk that calls itself dynamic or fixed is still refused when it is linked.
    const bool linked = !AllZero(head.data() + 0x1A8, 16) || !AllZero(head.data() + 0x1B8, 16);
    if (type == 3 || type == 4 || linked) {
        Refuse(image_name,
               type == 3 ? "a VirtualBox undo disk" : "a VirtualBox differencing disk (a snapshot)",
               "its contents depend on a parent disk that QEMU would ignore, writing over what "
               "the parent holds; merge it first (delete the snapshot in VirtualBox, or "
               "VBoxManage clonemedium to a new VDI) and use the merged disk");
    }
    if (type != 1 && type != 2) {
        Refuse(image_name, "a VirtualBox VDI image of type " + std::to_string(type),
               "a kind QEMU does not write; " + RawHint(image_name, "vdi") + " may read it");
    }
    return {ContainerFormat::kVdi,
            std::string("a VirtualBox VDI image (") + (type == 1 ? "dynamic" : "fixed") + ")",
            {},
            {}};
}

// A VMDK descriptor: `key="value"` lines and extent lines.
struct VmdkDescriptor {
    // Decides which layouts are accepted. It is empty when the descriptor has no createType line
    // that could be read.
    std::string create_type;
    std::string parent_hint;
    // One extent line as written, not yet judged: `sectors` may be zero or negative, and `file` is
    // empty when the line has no quoted name. VmdkFromText decides what to skip or refuse.
    struct Extent {
        std::string access;
        long long sectors = 0;
        std::string type;
        std::string file;
    };
    std::vector<Extent> extents;
    // The first line that starts as an extent line but does not read as one.
    std::string unreadable_extent;
};

// White space as QEMU's descriptor reader (sscanf) takes it.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the same characters, so it is valid only as long as the text behind
// it. Carriage returns count as blanks, which lets descriptors with Windows line ends parse alike.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A count as QEMU reads one: an optional sign, then decimal digits that fit
// in 64 bits.
std::optional<long long> SectorCount(std::string_view text) {
    // "+8" gives 8 and "-5" gives -5, while an empty text, a lone sign or "8x" gives nothing.
    // Negative counts are kept because the caller skips such extents instead of calling the line
    // unreadable.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    for (const char digit : text) {
        const auto next = value * 10 + static_cast<unsigned>(digit - '0');
        // ~0ULL >> 1 is 9223372036854775807, the largest signed value. For "9223372036854775808",
        // `value` is 922337203685477580 before the last digit, which passes the first test, but
        // `next` ends in 808 and fails the second. The first test also rejects any `value` whose
        // product could have wrapped.
        if (value > (~0ULL >> 1) / 10 || next > (~0ULL >> 1)) {
            return std::nullopt;  // past what QEMU can hold: not a count we take
        }
        value = next;
    }
    return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

// Whether a descriptor line starts with an extent's access word, as QEMU
// reads its extent lines.
bool StartsAsExtentLine(std::string_view line) {
    // The word must end there or be followed by a blank, so "RW 100" and a bare "RW" count but
    // "RWX 100" does not.
    for (const std::string_view access : {"RW", "RDONLY", "NOACCESS"}) {
        if (line.substr(0, access.size()) == access &&
            (line.size() == access.size() || IsBlank(line[access.size()]))) {
            return true;
        }
    }
    return false;
}

// The quoted value of `key="value"`, or nothing.
std::optional<std::string> QuotedValue(std::string_view line, std::string_view key) {
    // Blanks around the equals sign are allowed, so `createType = "vmfs"` gives vmfs. A longer key
    // such as createTypeX fails because the next character is not '='. Unquoted values and missing
    // closing quotes give nothing, and text after the closing quote is ignored.
    if (line.substr(0, key.size()) != key) {
        return std::nullopt;
    }
    std::string_view rest = Trim(line.substr(key.size()));
    if (rest.empty() || rest.front() != '=') {
        return std::nullopt;
    }
    rest = Trim(rest.substr(1));
    if (rest.size() < 2 || rest.front() != '"') {
        return std::nullopt;
    }
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(rest.substr(1, close - 1));
}

// An extent line: ACCESS SECTORS TYPE "FILE" [OFFSET]; ZERO extents have no
// file.
std::optional<VmdkDescriptor::Extent> ExtentLine(std::string_view line) {
    VmdkDescriptor::Extent extent;
    // Each call takes the next blank-separated word and moves `line`, captured by reference, past
    // it. At the end of the line it returns an empty string, which the checks below reject. The
    // calls must therefore stay in the order of the line's fields.
    const auto word = [&line]() {
        line = Trim(line);
        const std::size_t end = line.find_first_of(" \t\n\v\f\r");
        const std::string_view taken = line.substr(0, end);
        line = end == std::string_view::npos ? std::string_view() : line.substr(end);
        return std::string(taken);
    };
    extent.access = word();
    if (extent.access != "RW" && extent.access != "RDONLY" && extent.access != "NOACCESS") {
        return std::nullopt;
    }
    const std::optional<long long> sectors = SectorCount(word());
    if (!sectors) {
        return std::nullopt;
    }
    extent.sectors = *sectors;
    extent.type = word();
    if (extent.type.empty()) {
        return std::nullopt;
    }
    // For `RW 2048 FLAT "a-flat.vmdk" 0` the file is a-flat.vmdk and the trailing offset is not
    // read. A quote that is never closed makes the whole line unreadable, but a missing quoted
    // name only leaves `file` empty, which VmdkFromText refuses where a file is needed.
    line = Trim(line);
    if (!line.empty() && line.front() == '"') {
        const std::size_t close = line.find('"', 1);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        extent.file = std::string(line.substr(1, close - 1));
    }
    return extent;
}

// If createType or the parent hint appears more than once, the last one counts; of the unreadable
// extent lines the first is kept, for the message. Lines matching nothing, such as comments, are
// passed over.
VmdkDescriptor ParseDescriptor(const Bytes& text) {
    VmdkDescriptor descriptor;
    std::string_view rest(reinterpret_cast<const char*>(text.data()), text.size());
    // A descriptor embedded in a sparse image is padded with zeros to whole sectors, so the text
    // ends at the first zero byte. Without one, find gives npos and everything is kept.
    rest = rest.substr(0, rest.find('\0'));
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = Trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (auto value = QuotedValue(line, "createType")) {
            descriptor.create_type = *value;
        } else if (auto hint = QuotedValue(line, "parentFileNameHint")) {
            descriptor.parent_hint = *hint;
        } else if (auto extent = ExtentLine(line)) {
            // ExtentLine is tried before StartsAsExtentLine, so only a line that begins like an
            // extent and still fails to parse is remembered as unreadable.
            descriptor.extents.push_back(std::move(*extent));
        } else if (StartsAsExtentLine(line) && descriptor.unreadable_extent.empty()) {
            descriptor.unreadable_extent = line;
        }
    }
    return descriptor;
}

std::string VmdkWhat(const VmdkDescriptor& descriptor) {
    return "a VMware VMDK image (" + Printable(descriptor.create_type) + ")";
}

[[noreturn]] void RefuseStreamOptimized(const std::string& image_name) {
    Refuse(image_name, "a streamOptimized VMDK (compressed, as exported for OVF)",
           "QEMU can only append to one, not write it in place; convert it (qemu-img convert "
           "-f vmdk -O vmdk -o subformat=monolithicSparse '" +
               image_name + "' '" + image_name + ".sparse.vmdk') and use that file");
}

// Handles descriptors whose data lies in other files, whether they stand alone or are embedded in
// a header of no capacity. That is why monolithicSparse is not accepted here although the message
// lists it: such a disk carries its own data and is taken by VmdkSparse.
ImageFormat VmdkFromText(const VmdkDescriptor& descriptor, const std::string& image_name) {
    const std::string& layout = descriptor.create_type;
    if (layout == "streamOptimized") {
        RefuseStreamOptimized(image_name);
    }
    if (layout == "seSparse" || layout == "vmfsSparse") {
        Refuse(image_name, "a " + layout + " VMDK (a VMware ESXi snapshot)",
               "QEMU cannot write that layout; consolidate the snapshot in VMware, or " +
                   RawHint(image_name, "vmdk"));
    }
    if (layout != "monolithicFlat" && layout != "twoGbMaxExtentSparse" &&
        layout != "twoGbMaxExtentFlat" && layout != "vmfs") {
        Refuse(image_name,
               layout.empty() ? std::string("a VMware VMDK descriptor without a createType")
                              : VmdkWhat(descriptor),
               "a layout this program does not write (it writes monolithicSparse, "
               "monolithicFlat, twoGbMaxExtentSparse, twoGbMaxExtentFlat and vmfs)");
    }
    // Skipping such a line could leave a file that QEMU opens out of `extent_files`, and with it
    // out of the later checks, so the whole image is refused.
    if (!descriptor.unreadable_extent.empty()) {
        Refuse(image_name,
               VmdkWhat(descriptor) + " with the extent line \"" +
                   Printable(descriptor.unreadable_extent) + "\"",
               "this program cannot read that line as QEMU would, so it cannot tell which file "
               "QEMU would write");
    }
    ImageFormat format{ContainerFormat::kVmdk, VmdkWhat(descriptor), {}, {}};
    for (const VmdkDescriptor::Extent& extent : descriptor.extents) {
        // This must come before the access and file name checks: a ZERO extent has no file and
        // would otherwise be refused for its empty name.
        if (extent.type == "ZERO" || extent.sectors <= 0) {
            continue;  // no file; QEMU skips these too
        }
        if (extent.access != "RW") {
            Refuse(image_name, VmdkWhat(descriptor) + " with a " + extent.access + " extent",
                   "QEMU would leave that part of the disk out; " + RawHint(image_name, "vmdk"));
        }
        if (extent.type == "SESPARSE" || extent.type == "VMFSSPARSE") {
            Refuse(image_name, VmdkWhat(descriptor) + " with " + extent.type + " extents",
                   "QEMU cannot write those in place; " + RawHint(image_name, "vmdk"));
        }
        if (extent.type != "FLAT" && extent.type != "SPARSE" && extent.type != "VMFS") {
            Refuse(image_name,
                   VmdkWhat(descriptor) + " with an extent of type " + Printable(extent.type),
                   "it maps the disk onto a device, which this program never writes");
        }
        // Only the name is judged here; whether such a file exists and is a regular one is checked
        // when the image family is read.
        if (extent.file.empty() || extent.file.find('/') != std::string::npos ||
            extent.file == "." || extent.file == "..") {
            Refuse(image_name,
                   VmdkWhat(descriptor) + " naming the extent \"" + Printable(extent.file) + "\"",
                   "this program writes only extents that lie beside the descriptor, named "
                   "without a folder");
        }
        // The order of the lines is kept, because later code matches extents with QEMU's by
        // position and numbers its options the same way.
        format.extent_files.push_back(extent.file);
    }
    // Reached when there are no extent lines at all, or when each one was skipped as ZERO or of no
    // size.
    if (format.extent_files.empty()) {
        Fail(Reason::kCorrupt,
             image_name + " is " + VmdkWhat(descriptor) + " whose descriptor names no extent");
    }
    // The parent hint becomes the backing file, so a VMDK snapshot is followed down its chain just
    // as a qcow2 overlay is.
    if (!descriptor.parent_hint.empty()) {
        format.description += " over the parent disk " + Printable(descriptor.parent_hint);
        format.backing_file = descriptor.parent_hint;
    }
    return format;
}

// A sparse extent of a disk split in several files (or one without its
// descriptor): QEMU would take it for a whole disk.
[[noreturn]] void RefuseExtentFile(const std::string& image_name) {
    Refuse(image_name, "a VMDK extent file without a descriptor",
           "one part of a disk, not a disk; point at the descriptor (.vmdk) that names it");
}

// The fields are little-endian and some are unaligned, like the 64-bit one at byte 28, so they are
// decoded from bytes instead of through a struct.
ImageFormat VmdkSparse(HeaderReader& reader, const Bytes& head, const std::string& image_name) {
    const std::uint32_t flags = Le32(head.data() + 8);
    const std::uint64_t descriptor_sector = Le64(head.data() + 28);
    const std::uint64_t descriptor_sectors = Le64(head.data() + 36);
    // Either sign of compression is enough, the flag bit 16 or a nonzero compression method at
    // byte 77. This is tested ahead of the descriptor, so a compressed image gets its own advice
    // even if its descriptor is absent.
    if ((flags & (1U << 16)) != 0 || Le16(head.data() + 77) != 0) {
        RefuseStreamOptimized(image_name);
    }
    if (descriptor_sector == 0 || descriptor_sectors == 0) {
        RefuseExtentFile(image_name);
    }
    // After this check descriptor_sector * 512 is no larger than the file, so neither that product
    // nor the subtraction from the file size below can wrap.
    if (descriptor_sector > reader.size_bytes() / kSectorBytes) {
        Fail(Reason::kCorrupt, image_name +
                                   " is a VMware VMDK image whose descriptor lies past "
                                   "the end of the file (a truncated file?)");
    }
    // A descriptor of 20 sectors asks for 20 * 512 = 10240 bytes; larger ones are cut to 64 KiB.
    // The read is also clipped to the end of the file, so a descriptor that runs past it is parsed
    // as far as it goes instead of failing in Read.
    const std::uint64_t bytes = std::min(descriptor_sectors * kSectorBytes, kMaxDescriptorBytes);
    const Bytes text =
        reader.Read(descriptor_sector * kSectorBytes,
                    std::min(bytes, reader.size_bytes() - descriptor_sector * kSectorBytes),
                    "a VMware VMDK image");
    const VmdkDescriptor descriptor = ParseDescriptor(text);
    if (descriptor.create_type == "streamOptimized") {
        RefuseStreamOptimized(image_name);
    }
    // A header of no capacity makes QEMU take the embedded descriptor as the
    // whole disk's, extents and all.
    if (Le64(head.data() + 12) == 0) {
        // On this path createType must name one of the layouts with separate extents, and the
        // extents listed are collected and checked.
        return VmdkFromText(descriptor, image_name);
    }
    if (descriptor.create_type.empty()) {
        RefuseExtentFile(image_name);
    }
    // `extent_files` stays empty because the data lies in this file; CompareLayer then expects
    // QEMU to report the image itself as the only extent.
    ImageFormat format{ContainerFormat::kVmdk, VmdkWhat(descriptor), {}, {}};
    if (!descriptor.parent_hint.empty()) {
        format.description += " over the parent disk " + Printable(descriptor.parent_hint);
        format.backing_file = descriptor.parent_hint;
    }
    return format;
}

ImageFormat VmdkDescriptorFile(HeaderReader& reader, const std::string& image_name) {
    // Checked before reading, since the whole file is about to be loaded as text.
    if (reader.size_bytes() > kMaxDescriptorBytes) {
        Refuse(image_name,
               "a file that starts as a VMDK descriptor but is " +
                   std::to_string(reader.size_bytes()) + " bytes long",
               "not a descriptor this program reads");
    }
    return VmdkFromText(ParseDescriptor(reader.Read(0, reader.size_bytes(), "a VMDK descriptor")),
                        image_name);
}

ImageFormat Vhdx(HeaderReader& reader, const std::string& image_name) {
    const std::string what = "a VHDX image";
    std::optional<std::uint64_t> metadata_offset;
    // The second copy is consulted when the first has a bad signature, an impossible count or no
    // metadata entry. A copy that runs past the end of the file is not skipped: Read throws, so an
    // image too short for the first table fails at once.
    for (const std::uint64_t table_offset : kVhdxRegionTableOffsets) {
        const Bytes header = reader.Read(table_offset, 16, what);
        const std::uint32_t count = Le32(header.data() + 8);
        if (!StartsWith(header, "regi") || count > kVhdxMaxTableEntries) {
            continue;  // a damaged copy: the other one may do
        }
        // Entries start after the 16-byte table header and take 32 bytes each; the region's GUID
        // comes first and its file offset at byte 16.
        const Bytes entries = reader.Read(table_offset + 16, std::uint64_t{count} * 32, what);
        for (std::uint32_t i = 0; i < count && !metadata_offset; ++i) {
            const std::uint8_t* entry = entries.data() + std::size_t{i} * 32;
            if (IsGuid(entry, kVhdxMetadataRegion)) {
                metadata_offset = Le64(entry + 16);
            }
        }
        if (metadata_offset) {
            break;
        }
    }
    if (!metadata_offset) {
        Fail(Reason::kCorrupt, image_name + " is " + what + " without a readable region table");
    }
    // This read proves that the 32-byte table header lies inside the file, so adding 32 to the
    // offset below cannot wrap, wherever the region entry pointed.
    const Bytes table = reader.Read(*metadata_offset, 32, what);
    const std::uint16_t count = Le16(table.data() + 10);
    if (!StartsWith(table, "metadata") || count > kVhdxMaxTableEntries) {
        Fail(Reason::kCorrupt, image_name + " is " + what + " without a readable metadata table");
    }
    const Bytes items = reader.Read(*metadata_offset + 32, std::uint64_t{count} * 32, what);
    std::optional<std::uint32_t> parameters_offset;
    bool parent_locator = false;
    // All items are looked at, because the parent locator may come before or after the file
    // parameters.
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t* item = items.data() + std::size_t{i} * 32;
        if (IsGuid(item, kVhdxFileParameters)) {
            parameters_offset = Le32(item + 16);
        }
        parent_locator = parent_locator || IsGuid(item, kVhdxParentLocator);
    }
    // Item offsets count from the start of the metadata region, whose first 64 KiB are the table
    // itself, so anything below 65536 would point into the table.
    if (!parameters_offset || *parameters_offset < kVhdxTableBytes) {
        Fail(Reason::kCorrupt, image_name + " is " + what + " without its file parameters");
    }
    const Bytes parameters = reader.Read(*metadata_offset + *parameters_offset, 8, what);
    // The flags follow the 4-byte block size, and bit 1 says the disk has a parent. The flag or a
    // parent locator alone is enough to refuse, so a disk where the two disagree is not taken for
    // a complete one.
    if ((Le32(parameters.data() + 4) & 2) != 0 || parent_locator) {
        Refuse(image_name, "a differencing VHDX (a Hyper-V checkpoint)",
               "its contents depend on a parent disk; merge it into its parent first (Hyper-V "
               "Manager's Edit Disk, or Merge-VHD) and use the merged disk");
    }
    return {ContainerFormat::kVhdx, what, {}, {}};
}

// `head` is the copy of the footer at the start of the file, big-endian, with the disk type at
// byte 60. Only type 3 goes on. A fixed disk, type 2, has its footer at the end alone, so finding
// that type here is refused too.
ImageFormat DynamicVhd(HeaderReader& reader, const Bytes& head, const std::string& image_name) {
    const std::uint32_t disk_type = Be32(head.data() + 60);
    if (disk_type == 4) {
        Refuse(image_name, "a differencing VHD",
               "its contents depend on a parent disk that QEMU ignores, so a write would land "
               "on clusters the parent holds; merge it into its parent first (with the program "
               "that made it: Virtual PC, VirtualBox, 86Box or DOSBox-X) and use the merged disk");
    }
    if (disk_type != 3) {
        Refuse(image_name, "a VHD of disk type " + std::to_string(disk_type),
               "a kind of VHD this program does not know");
    }
    // The footer gives the place of the dynamic disk header. Its signature is checked so that a
    // damaged pointer is reported here.
    const std::uint64_t header_offset = Be64(head.data() + 16);
    const Bytes header = reader.Read(header_offset, 8, "a dynamic VHD");
    if (!StartsWith(header, "cxsparse")) {
        Fail(Reason::kCorrupt, image_name + " is a dynamic VHD without its dynamic disk header");
    }
    return {ContainerFormat::kDynamicVhd, "a dynamic VHD", {}, {}};
}

}  // namespace

// The span refers to a constant table with static storage, so it stays valid for the whole run.
std::span<const ContainerType> ContainerTypes() {
    return kContainerTypes;
}

// `head` may be of any length: a row whose signature would reach past its end does not match, so
// VDI needs at least 0x40 + 4 = 68 bytes. The pointer returned goes into the constant table and
// must not be freed; it is null when nothing matches.
const ContainerType* ProbeContainer(std::span<const std::uint8_t> head) {
    for (const ContainerType& type : kContainerTypes) {
        if (head.size() >= type.magic_offset + type.magic.size() &&
            std::memcmp(head.data() + type.magic_offset, type.magic.data(), type.magic.size()) ==
                0) {
            return &type;
        }
    }
    return nullptr;
}

// Only the signature is compared, neither the checksum nor the disk type, so a caller that needs a
// certain kind of VHD must look at the type itself.
bool IsVhdFooter(std::span<const std::uint8_t> sector) {
    const ContainerType* type = ProbeContainer(sector);
    return type != nullptr && type->signature == ContainerSignature::kVhd;
}

const char* ImageFormat::QemuDriver() const {
    if (ServedByQemu()) {
        for (const ContainerType& type : kContainerTypes) {
            // Rows with a refusal are skipped so that their driver is never handed out; the Bochs
            // row, for one, is filed under kRaw with the driver "bochs". A fixed VHD has no row of
            // its own and ends up as "raw".
            if (type.container == container && type.refusal.empty()) {
                return type.qemu_driver;
            }
        }
    }
    return "raw";
}

ImageFormat DetectImageFormat(BlockDevice& file, const std::string& image_name) {
    HeaderReader reader(file, image_name);
    const std::uint64_t size = file.size_bytes();
    // A VMDK descriptor may be shorter than a sector; every other header
    // is a sector at least.
    const Bytes head = reader.Read(0, std::min(size, kSectorBytes), "an image");
    const ContainerType* type = ProbeContainer(head);
    // This comes before the length test, because a short descriptor would otherwise be taken for a
    // raw image.
    if (type != nullptr && type->signature == ContainerSignature::kVmdkDescriptor) {
        return VmdkDescriptorFile(reader, image_name);
    }
    // Past this point `head` is a full 512 bytes, which the readers below rely on when they take
    // fields at fixed offsets without checking the length. An empty file also ends here, as raw.
    if (head.size() < kSectorBytes) {
        // Too short for any other container; the volume search says what
        // it is.
        return {ContainerFormat::kRaw, "a raw disk image", {}, {}};
    }
    // Which of Bochs' images it is, with its own way out, before the table's
    // line for them all; the sparse one has no header the table knows.
    if (auto bochs = BochsImageRefusal(head, image_name)) {
        Fail(Reason::kUnsupportedFormat, *bochs);
    }
    // Turned down before the calls below; otherwise a COWD or Bochs image would match none of them
    // and fall through to the raw result.
    if (type != nullptr && !type->refusal.empty()) {
        Refuse(image_name, std::string(type->name), RefusalOf(*type, image_name));
    }
    if (type != nullptr && type->signature == ContainerSignature::kQcow) {
        return Qcow(reader, head, image_name);
    }
    if (type != nullptr && type->signature == ContainerSignature::kVdi) {
        return Vdi(head, image_name);
    }
    if (type != nullptr && type->signature == ContainerSignature::kVmdkSparse) {
        return VmdkSparse(reader, head, image_name);
    }
    if (type != nullptr && type->signature == ContainerSignature::kVhdx) {
        return Vhdx(reader, image_name);
    }
    if (type != nullptr && type->signature == ContainerSignature::kVhd) {
        return DynamicVhd(reader, head, image_name);
    }
    // The file holds at least one sector here, so the subtraction cannot wrap. For a file of
    // exactly 512 bytes the tail is the head again.
    const Bytes tail = reader.Read(size - kSectorBytes, kSectorBytes, "an image");
    // Type 2 is required because a footer at the end only describes a flat layout for a fixed
    // disk. A tail with any other type falls through to raw.
    if (IsVhdFooter(tail) && Be32(tail.data() + 60) == 2) {
        return {ContainerFormat::kFixedVhd, "a fixed VHD", {}, {}};
    }
    // Anything unrecognised counts as raw, so a missing signature is not an error here.
    return {ContainerFormat::kRaw, "a raw disk image", {}, {}};
}

}  // namespace disk_image
