// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the images written over an image. Where it looks, and what it
// cannot know, is in image_children.h; the headers read are those of the
// formats' published documents (qcow2, VMDK 4, VDI 1.1, VHD 1.0) and
// VirtualBox's machine file.
#include "disk_image/image_children.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "disk_image/file_descriptor.h"
#include "disk_image/image_format.h"
#include "fat/byte_order.h"

namespace disk_image {
namespace {

namespace fs = std::filesystem;
using Uuid = std::array<std::uint8_t, 16>;

// Bounds the work in a crowded folder. Names after this many, with "." and ".." counted, are not
// looked at.
constexpr std::size_t kMaxEntriesPerFolder = 4096;
constexpr std::size_t kMaxDescriptorBytes = 64 * 1024;
constexpr std::size_t kMaxMachineFileBytes = 1 << 20;
constexpr std::size_t kMaxChildrenNamed = 5;
// The longest backing name the qcow2 format allows; ChildWhy takes a header stating more as naming
// no parent.
constexpr std::uint32_t kMaxBackingNameBytes = 1023;
// VHDX: where the two copies of the region table lie, the most entries a
// table holds, and the most a parent locator may take.
constexpr std::uint64_t kVhdxRegionTableOffsets[] = {192 * 1024, 256 * 1024};
// At 32 bytes an entry this keeps a table under 64 KiB, so a damaged count cannot ask ReadAt for a
// huge buffer.
constexpr std::uint32_t kVhdxMaxTableEntries = 2047;
constexpr std::uint32_t kVhdxMaxLocatorBytes = 64 * 1024;
// The formats' GUIDs as stored on disk (the first three fields little-endian).
constexpr std::array<std::uint8_t, 16> kVhdxMetadataRegion = {
    0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B, 0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
constexpr std::array<std::uint8_t, 16> kVhdxParentLocator = {
    0x2D, 0x5F, 0xD3, 0xA8, 0x0B, 0xB3, 0x4D, 0x45, 0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C};

using fat::Be32;
using fat::Be64;
using fat::Le16;
using fat::Le32;
using fat::Le64;

// Up to `count` bytes at `offset`; fewer at the end of the file.
std::string ReadAt(int fd, std::uint64_t offset, std::size_t count) {
    // The whole buffer is allocated before anything is read, so callers cap each count they take
    // from a file.
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            pread(fd, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // An error and the end of the file look alike to callers: both give a shorter string, so
        // they check its length before using fields in it.
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// The pointer is good only as long as the string lives and is not changed.
const std::uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Whether the first bytes `head` of a file show the container `signature`,
// as the format table tells it.
bool Shows(const std::string& head, ContainerSignature signature) {
    const ContainerType* type = ProbeContainer({Bytes(head), head.size()});
    return type != nullptr && type->signature == signature;
}

// Keeps control characters from a file's header out of messages and cuts the text at 120 bytes. A
// letter of several UTF-8 bytes shows as several question marks.
std::string Shown(std::string_view text) {
    std::string shown;
    for (const char c : text.substr(0, 120)) {
        shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return shown;
}

// What is known of the image that its children name.
struct Parent {
    // Device and inode identify the parent file itself, whatever path or link a child uses to name
    // it.
    dev_t device = 0;
    ino_t inode = 0;
    std::optional<Uuid> vdi_uuid;  // VDI: the image's own UUID
    std::optional<Uuid> vhd_uuid;  // VHD: the footer's unique id
};

// Too few bytes and an all-zero UUID both count as no UUID. Two empty optionals compare equal, so
// callers must check that the parent has one before comparing.
std::optional<Uuid> UuidAt(const std::string& bytes, std::size_t offset) {
    if (bytes.size() < offset + 16) {
        return std::nullopt;
    }
    Uuid uuid;
    std::copy_n(Bytes(bytes) + offset, 16, uuid.begin());
    if (std::all_of(uuid.begin(), uuid.end(), [](std::uint8_t b) { return b == 0; })) {
        return std::nullopt;
    }
    return uuid;
}

// Whether `name`, as a child stores it, leads from `folder` to the parent.
// Windows' separators are taken as ours; a protocol or options never lead
// to a file here.
bool LeadsTo(std::string name, const fs::path& folder, const Parent& parent) {
    const std::size_t colon = name.find(':');
    if (name.empty() || (colon != std::string::npos && colon < name.find('/') &&
                         name.find('\\') == std::string::npos)) {
        return false;
    }
    std::replace(name.begin(), name.end(), '\\', '/');
    // A relative name counts from the folder of the child that stores it, not from the working
    // directory.
    const fs::path path = fs::path(name).is_absolute() ? fs::path(name) : folder / name;
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && status.st_dev == parent.device &&
           status.st_ino == parent.inode;
}

std::optional<std::string> ParentHint(std::string_view descriptor) {
    // Cuts off the zero padding that follows a descriptor embedded in a sparse file.
    descriptor = descriptor.substr(0, descriptor.find('\0'));
    constexpr std::string_view kKey = "parentFileNameHint";
    // Goes on to the next occurrence when the key has no quoted value on its own line.
    for (std::size_t at = descriptor.find(kKey); at != std::string_view::npos;
         at = descriptor.find(kKey, at + 1)) {
        const std::size_t open = descriptor.find('"', at);
        const std::size_t close =
            open == std::string_view::npos ? open : descriptor.find('"', open + 1);
        const std::size_t line_end = descriptor.find('\n', at);
        // With no newline left, `line_end` is the largest value, so a hint on an unended last line
        // is accepted too.
        if (close != std::string_view::npos && close < line_end) {
            return std::string(descriptor.substr(open + 1, close - open - 1));
        }
    }
    return std::nullopt;
}

// Text of UTF-16LE bytes, ASCII kept and anything else as '?'.
std::string FromUtf16Le(const std::string& bytes) {
    std::string text;
    // Works on whole two-byte units, so an odd last byte is ignored. A character outside the basic
    // plane is two units and gives two question marks.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned unit =
            static_cast<unsigned char>(bytes[i]) |
            (static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8);
        if (unit == 0) {
            break;
        }
        text += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return text;
}

bool IsGuid(const std::uint8_t* p, const std::array<std::uint8_t, 16>& guid) {
    return std::memcmp(p, guid.data(), guid.size()) == 0;
}

// The relative path a differencing VHDX's parent locator gives its parent.
std::optional<std::string> VhdxParentPath(int fd) {
    // Follows three steps: the region table gives the metadata region, the metadata table gives
    // the parent locator, and the locator's pairs give the path. Damage on the way leads to no
    // path, not to an exception.
    std::optional<std::uint64_t> metadata;
    // The second copy is tried when the first has a wrong signature, too many entries or no
    // metadata region.
    for (const std::uint64_t table : kVhdxRegionTableOffsets) {
        const std::string header = ReadAt(fd, table, 16);
        if (header.size() < 16 || header.rfind("regi", 0) != 0 ||
            Le32(Bytes(header) + 8) > kVhdxMaxTableEntries) {
            continue;
        }
        const std::uint32_t count = Le32(Bytes(header) + 8);
        const std::string entries = ReadAt(fd, table + 16, std::size_t{count} * 32);
        // Counts the whole entries actually read, so a table cut off by the end of the file is not
        // read past its last full entry.
        for (std::size_t i = 0; i < entries.size() / 32 && !metadata; ++i) {
            if (IsGuid(Bytes(entries) + 32 * i, kVhdxMetadataRegion)) {
                metadata = Le64(Bytes(entries) + 32 * i + 16);
            }
        }
        if (metadata) {
            break;
        }
    }
    if (!metadata) {
        return std::nullopt;
    }
    const std::string table = ReadAt(fd, *metadata, 32);
    if (table.size() < 32 || table.rfind("metadata", 0) != 0 ||
        Le16(Bytes(table) + 10) > kVhdxMaxTableEntries) {
        return std::nullopt;
    }
    // The entry count is at byte 10 of the 32-byte table header, and the entries of 32 bytes each
    // follow directly.
    const std::string items = ReadAt(fd, *metadata + 32, std::size_t{Le16(Bytes(table) + 10)} * 32);
    for (std::size_t i = 0; i < items.size() / 32; ++i) {
        const std::uint8_t* item = Bytes(items) + 32 * i;
        if (!IsGuid(item, kVhdxParentLocator) || Le32(item + 20) > kVhdxMaxLocatorBytes) {
            continue;
        }
        // A locator: its type, then key-value entries of UTF-16 text whose
        // offsets count from the locator's start.
        const std::string locator = ReadAt(fd, *metadata + Le32(item + 16), Le32(item + 20));
        if (locator.size() < 20) {
            return std::nullopt;
        }
        const std::size_t pairs = Le16(Bytes(locator) + 18);
        // Checks that the whole 12-byte entry was read. A locator of 60 bytes has room for three,
        // since 20 + 36 is 56, while a fourth would need 68, whatever count the header states.
        for (std::size_t k = 0; k < pairs && 20 + 12 * (k + 1) <= locator.size(); ++k) {
            const std::uint8_t* entry = Bytes(locator) + 20 + 12 * k;
            const std::size_t key_at = Le32(entry);
            const std::size_t value_at = Le32(entry + 4);
            const std::size_t key_bytes = Le16(entry + 8);
            const std::size_t value_bytes = Le16(entry + 10);
            // Offsets and lengths come from the file, so each is checked against the bytes read,
            // by subtraction. A bad pair is skipped and the others are still tried.
            if (key_at > locator.size() || key_bytes > locator.size() - key_at ||
                value_at > locator.size() || value_bytes > locator.size() - value_at) {
                continue;
            }
            if (FromUtf16Le(locator.substr(key_at, key_bytes)) == "relative_path") {
                return FromUtf16Le(locator.substr(value_at, value_bytes));
            }
        }
    }
    return std::nullopt;
}

// Why the open file `fd` in `folder` is a child of `parent`, or nothing.
std::optional<std::string> ChildWhy(int fd, std::uint64_t size, const fs::path& folder,
                                    const Parent& parent) {
    // Once the first bytes show a format, that format's own rule settles the answer. Children that
    // store a name are matched through LeadsTo, those that store an identifier by comparing it
    // with the parent's.
    const std::string head = ReadAt(fd, 0, 512);
    // The 20 bytes reach to the end of the name's length at 16; its offset is at 8, and both are
    // big-endian.
    if (Shows(head, ContainerSignature::kQcow) && head.size() >= 20) {
        const std::uint64_t offset = Be64(Bytes(head) + 8);
        const std::uint32_t length = Be32(Bytes(head) + 16);
        // Zeros mean the image has no backing file.
        if (offset == 0 || length == 0 || length > kMaxBackingNameBytes) {
            return std::nullopt;
        }
        const std::string name = ReadAt(fd, offset, length);
        if (LeadsTo(name, folder, parent)) {
            return "a qcow2 overlay whose backing file is \"" + Shown(name) + "\"";
        }
        return std::nullopt;
    }
    std::optional<std::string> hint;
    if (Shows(head, ContainerSignature::kVmdkDescriptor)) {
        hint = ParentHint(ReadAt(
            fd, 0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxDescriptorBytes))));
    } else if (Shows(head, ContainerSignature::kVmdkSparse) && head.size() >= 44) {
        const std::uint64_t sector = Le64(Bytes(head) + 28);
        const std::uint64_t sectors = Le64(Bytes(head) + 36);
        // Besides skipping a descriptor outside the file, this keeps `sector * 512` below the file
        // size, so it cannot wrap.
        if (sector != 0 && sectors != 0 && sector < size / 512) {
            // The sector count is capped at 128 before it is multiplied, so a wild value cannot
            // wrap: 20 sectors read 10240 bytes, and anything above 128 reads 65536.
            hint = ParentHint(
                ReadAt(fd, sector * 512,
                       static_cast<std::size_t>(std::min<std::uint64_t>(
                           std::min<std::uint64_t>(sectors, kMaxDescriptorBytes / 512) * 512,
                           kMaxDescriptorBytes))));
        }
    }
    if (hint) {
        if (LeadsTo(*hint, folder, parent)) {
            return "a VMware snapshot's delta whose parentFileNameHint is \"" + Shown(*hint) + "\"";
        }
        return std::nullopt;
    }
    if (head.size() >= 0x1C8 && Shows(head, ContainerSignature::kVdi)) {
        // A child keeps its parent's UUID at 0x1A8, while an image's own is at 0x188, where
        // ImageChildrenReason reads it. The test for a known UUID stops two missing ones from
        // matching.
        if (parent.vdi_uuid && UuidAt(head, 0x1A8) == parent.vdi_uuid) {
            return std::string("a VirtualBox differencing disk whose parent UUID is this image's");
        }
        return std::nullopt;
    }
    if (Shows(head, ContainerSignature::kVhdx)) {
        const std::optional<std::string> path = VhdxParentPath(fd);
        if (path && LeadsTo(*path, folder, parent)) {
            return "a differencing VHDX whose parent locator's relative path is \"" + Shown(*path) +
                   "\"";
        }
        return std::nullopt;
    }
    // Type 4 in the footer copy at the start is a differencing disk. Bytes 16 to 23 of that copy
    // lead to the dynamic header, which names the parent.
    if (Shows(head, ContainerSignature::kVhd) && head.size() >= 64 && Be32(Bytes(head) + 60) == 4) {
        const std::string header = ReadAt(fd, Be64(Bytes(head) + 16), 1024);
        if (header.rfind("cxsparse", 0) != 0 || header.size() < 1024) {
            return std::nullopt;
        }
        // The identifier is tried first, as it still matches after the parent has been moved or
        // renamed. The paths are the fallback.
        if (parent.vhd_uuid && UuidAt(header, 40) == parent.vhd_uuid) {
            return std::string("a differencing VHD whose parent's unique id is this image's");
        }
        // Eight locators of 24 bytes from byte 576 end at 768, inside the 1024 bytes checked
        // above.
        for (std::size_t i = 0; i < 8; ++i) {
            const std::uint8_t* entry = Bytes(header) + 576 + 24 * i;
            const std::string_view code(reinterpret_cast<const char*>(entry), 4);
            const std::uint32_t length = Be32(entry + 8);
            // Only the two Windows codes that store a UTF-16 path are read, relative or absolute,
            // and the length is capped before ReadAt allocates.
            if ((code == "W2ru" || code == "W2ku") && length <= 2048) {
                const std::string name = FromUtf16Le(ReadAt(fd, Be64(entry + 16), length));
                if (LeadsTo(name, folder, parent)) {
                    return "a differencing VHD whose parent locator is \"" + Shown(name) + "\"";
                }
            }
        }
    }
    return std::nullopt;
}

std::string XmlUnescaped(std::string text) {
    // The ampersand must come last: "&amp;lt;" then gives the text "&lt;", where an earlier turn
    // would make it "<".
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
    for (const auto& [entity, c] : kEntities) {
        for (std::size_t at = text.find(entity); at != std::string::npos;
             at = text.find(entity, at + 1)) {
            text.replace(at, entity.size(), 1, c);
        }
    }
    return text;
}

std::string Attribute(std::string_view tag, std::string_view name) {
    // The leading space keeps the name from matching the tail of a longer attribute name.
    const std::string key = " " + std::string(name) + "=\"";
    std::size_t at = tag.find(key);
    if (at == std::string_view::npos) {
        return {};
    }
    at += key.size();
    return XmlUnescaped(std::string(tag.substr(at, tag.find('"', at) - at)));
}

// The media a VirtualBox machine file lists under the parent: each
// <HardDisk> element nested in the parent's own.
std::vector<std::string> MachineChildren(const std::string& text, const fs::path& folder,
                                         const Parent& parent) {
    // A small stack stands in for a full XML parser: `open_is_parent` has one flag for each open
    // element, and `under_parent` counts the flags that are set. Deeper descendants are listed
    // too, not just direct children.
    std::vector<std::string> children;
    std::vector<bool> open_is_parent;
    std::size_t under_parent = 0;
    for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        if (text.compare(at, 11, "</HardDisk>") == 0) {
            // A closing tag with no open element is ignored, so a malformed file cannot pop an
            // empty stack.
            if (!open_is_parent.empty()) {
                under_parent -= open_is_parent.back() ? 1 : 0;
                open_is_parent.pop_back();
            }
            continue;
        }
        // The character after the name must end it, otherwise the enclosing <HardDisks> element
        // would be taken for a disk.
        if (text.compare(at, 9, "<HardDisk") != 0 || at + 9 >= text.size() ||
            std::string_view(" \t\r\n/>").find(text[at + 9]) == std::string_view::npos) {
            continue;
        }
        const std::size_t end = text.find('>', at);
        if (end == std::string::npos) {
            break;
        }
        const std::string_view tag(text.data() + at, end - at + 1);
        const std::string location = Attribute(tag, "location");
        // Tested before the element's own flag is pushed, so the parent does not list itself. For
        // a parent holding one self-closed snapshot, the count goes to 1, the snapshot is added,
        // and the parent's closing tag brings it back to 0.
        if (under_parent > 0) {
            children.push_back(location);
        }
        // A self-closed element has no closing tag to pop it, so pushing it would leave the stack
        // one too deep.
        if (tag.substr(tag.size() - 2) != "/>") {
            const bool is_parent = LeadsTo(location, folder, parent);
            open_is_parent.push_back(is_parent);
            under_parent += is_parent ? 1 : 0;
        }
    }
    return children;
}

struct Found {
    std::vector<std::string> lines;
    // Keeps the first of equal lines and the order of finding, since several snapshots in a
    // machine file can give the same text.
    void Add(const std::string& line) {
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) {
            lines.push_back(line);
        }
    }
};

void LookIn(const fs::path& folder, const Parent& parent, bool machine_files, Found& found) {
    DIR* listing = opendir(folder.c_str());
    // A folder that is absent or cannot be read simply adds nothing; many images have no
    // "Snapshots" folder beside them.
    if (listing == nullptr) {
        return;
    }
    std::size_t seen = 0;
    while (const dirent* entry = readdir(listing)) {
        if (++seen > kMaxEntriesPerFolder) {
            break;
        }
        const std::string name = entry->d_name;
        struct stat status {};
        // Links are followed, so a link to a child is examined and a link to the parent itself is
        // skipped. Pipes and devices are passed over before any open.
        if (name == "." || name == ".." || fstatat(dirfd(listing), name.c_str(), &status, 0) != 0 ||
            !S_ISREG(status.st_mode) ||
            (status.st_dev == parent.device && status.st_ino == parent.inode)) {
            continue;
        }
        // O_NONBLOCK keeps the open from hanging if the name has become a pipe since it was
        // examined.
        const UniqueFd fd(RetryOnInterrupt([&] {
            return openat(dirfd(listing), name.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }));
        struct stat opened {};
        // Checked again on the open descriptor, since the name may lead to another file by now.
        // The size used below comes from this result as well.
        if (!fd || fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            continue;
        }
        const fs::path path = folder / name;
        const auto size = static_cast<std::uint64_t>(opened.st_size);
        if (machine_files && name.size() > 5 && name.ends_with(".vbox") &&
            size <= kMaxMachineFileBytes) {
            for (const std::string& child : MachineChildren(
                     ReadAt(fd.get(), 0, static_cast<std::size_t>(size)), folder, parent)) {
                found.Add(Shown(child) + " (the VirtualBox machine " + path.filename().string() +
                          " lists it under this image in its media tree)");
            }
            // A machine file is not a disk image, so it skips the header checks whether or not it
            // listed a child.
            continue;
        }
        if (auto why = ChildWhy(fd.get(), size, folder, parent)) {
            found.Add(path.string() + " (" + *why + ")");
        }
    }
    closedir(listing);
}

}  // namespace

std::optional<std::string> ImageChildrenReason(const fs::path& image) {
    // Made absolute so that a bare name such as "disk.vdi" still has a parent folder to search.
    const fs::path path = fs::absolute(image);
    const UniqueFd fd(RetryOnInterrupt(
        [&] { return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;  // the open for writing says what is wrong with it
    }
    Parent parent;
    parent.device = status.st_dev;
    parent.inode = status.st_ino;
    const std::string head = ReadAt(fd.get(), 0, 512);
    // The 0x198 bytes are just enough for the 16-byte UUID at 0x188.
    if (head.size() >= 0x198 && Shows(head, ContainerSignature::kVdi)) {
        parent.vdi_uuid = UuidAt(head, 0x188);
    } else if (Shows(head, ContainerSignature::kVhd)) {
        // A dynamic or differencing VHD has a footer copy as its first sector, so the unique id
        // can be read at 68 there.
        parent.vhd_uuid = UuidAt(head, 68);
    } else if (status.st_size >= 512) {
        // A fixed VHD shows nothing at its start, so the last 512 bytes are tried as its footer.
        const std::string footer =
            ReadAt(fd.get(), static_cast<std::uint64_t>(status.st_size) - 512, 512);
        if (IsVhdFooter({Bytes(footer), footer.size()})) {
            parent.vhd_uuid = UuidAt(footer, 68);
        }
    }
    Found found;
    // Machine files are read only in the image's own folder. "Snapshots", where VirtualBox puts
    // its differencing disks, is searched for images alone, and relative names found there count
    // from that folder.
    LookIn(path.parent_path(), parent, true, found);
    LookIn(path.parent_path() / "Snapshots", parent, false, found);
    if (found.lines.empty()) {
        return std::nullopt;
    }
    std::string children;
    // Seven children give five names followed by "; and 2 more".
    for (std::size_t i = 0; i < found.lines.size() && i < kMaxChildrenNamed; ++i) {
        children += (i == 0 ? "" : "; ") + found.lines[i];
    }
    if (found.lines.size() > kMaxChildrenNamed) {
        children += "; and " + std::to_string(found.lines.size() - kMaxChildrenNamed) + " more";
    }
    return path.string() + " is the parent disk of other images, which show what it holds " +
           "under their own changes, so writing it would corrupt them: " + children +
           "; point this program at the disk the emulator boots (the newest snapshot or "
           "overlay), or merge the snapshots into this one first; not writing it";
}

}  // namespace disk_image
