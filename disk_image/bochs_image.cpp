// SPDX-License-Identifier: GPL-3.0-or-later
// Telling Bochs' growing, sparse and redo-log images apart. The layouts are
// in bochs_image.h.
#include "bochs_image.h"

#include <algorithm>
#include <string_view>

#include "fat/byte_order.h"

namespace disk_image {
namespace {

using fat::Le32;

// Recognises Bochs disk images from the first bytes of a file and words a refusal that tells the
// user how to get a usable image. BochsImageRefusal tests for the sparse layout first, then for
// the text header, whose type and subtype fields choose the message. An empty result means only
// that neither layout was recognised.
constexpr std::string_view kHeaderMagic = "Bochs Virtual HD Image";
// Where the header keeps its type and subtype: text after the magic, each
// field padded with NULs.
constexpr std::size_t kTypeOffset = 32;
// The type field ends where this one starts, and the two together need a header of at least 64
// bytes.
constexpr std::size_t kSubtypeOffset = 48;
constexpr std::size_t kTextFieldBytes = 16;
constexpr std::uint32_t kSparseMagic = 0x02468ACE;

// A NUL-padded text field; characters that cannot be printed become '?', as
// it goes into a message.
std::string TextField(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::string text;
    for (std::size_t i = at; i < std::min(bytes.size(), at + kTextFieldBytes) && bytes[i] != 0;
         ++i) {
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '?';
    }
    return text;
}

std::string Quoted(const std::string& name) {
    return "'" + name + "'";
}

// bximage's conversion to a flat image, which Bochs (and this program) take.
std::string BximageToFlat(const std::string& image_name) {
    return "bximage -func=convert -imgmode=flat " + Quoted(image_name) + " " +
           Quoted(image_name + ".img");
}

// Asks for a plausible version and page size as well as the magic number, so that four matching
// bytes alone do not get a file refused.
bool IsSparse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || Le32(bytes.data()) != kSparseMagic) {
        return false;
    }
    const std::uint32_t version = Le32(bytes.data() + 4);
    const std::uint32_t page_bytes = Le32(bytes.data() + 8);
    // A power of two has one bit set, so clearing its lowest bit leaves zero: 0x1000 & 0x0FFF is
    // 0. Zero would pass that test too, hence the separate check.
    return (version == 1 || version == 2) && page_bytes != 0 &&
           (page_bytes & (page_bytes - 1)) == 0;
}

}  // namespace

// Returns the message when the image must be refused, or nullopt when it has no complaint.
std::optional<std::string> BochsImageRefusal(std::span<const std::uint8_t> first_sector,
                                             const std::string& image_name) {
    if (IsSparse(first_sector)) {
        return image_name +
               " is a Bochs sparse image, a layout QEMU cannot read and this program does not "
               "write; " +
               BximageToFlat(image_name) + " makes a flat one, which Bochs takes as well";
    }
    // The view is cut to the data available, so a short or empty sector compares unequal instead
    // of being read past its end.
    const std::string_view magic(reinterpret_cast<const char*>(first_sector.data()),
                                 std::min(first_sector.size(), kHeaderMagic.size()));
    if (magic != kHeaderMagic || first_sector.size() < kSubtypeOffset + kTextFieldBytes) {
        return std::nullopt;
    }
    const std::string type = TextField(first_sector, kTypeOffset);
    const std::string subtype = TextField(first_sector, kSubtypeOffset);
    if (type == "Redolog" && subtype == "Growing") {
        return image_name + " is a Bochs growing image: QEMU reads it only; qemu-img convert -f " +
               "bochs -O raw " + Quoted(image_name) + " " + Quoted(image_name + ".img") +
               " makes a flat one, which Bochs takes as well";
    }
    // Both kinds hold changes only, so converting them alone would not give a disk. Only the
    // undoable log gets the advice to commit it first.
    if (type == "Redolog" && (subtype == "Undoable" || subtype == "Volatile")) {
        const bool undoable = subtype == "Undoable";
        return image_name + " is a Bochs " + (undoable ? "undoable" : "volatile") +
               " redo log: it holds only the sectors Bochs changed over its base image, "
               "not a disk" +
               (undoable ? "; commit it into the base (bximage -func=commit BASE " +
                               Quoted(image_name) + ") and use the base image"
                         : std::string("; use the base image"));
    }
    // Reached for any other type or subtype, so both are quoted, and the advice says only that
    // conversion may work.
    return image_name + " is a Bochs image of a kind this program does not write (type \"" + type +
           "\", subtype \"" + subtype + "\"); " + BximageToFlat(image_name) +
           " may make a flat one";
}

}  // namespace disk_image
