// SPDX-License-Identifier: GPL-3.0-or-later
// The files of an image served by qemu-nbd, read and checked before QEMU
// opens any of them. What is refused and why is in image_family.h.
#include "disk_image/image_family.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "disk_image/qemu_img_info.h"

namespace disk_image {
namespace {

namespace fs = std::filesystem;

// Follows an image from its top layer down through its backing files and turns that chain into the
// option string QEMU opens it with. ReadImageFamily checks each backing name and extent on disk
// before going on, and throws ImageError at the first one it will not follow. CompareWithQemu then
// holds the chain against what qemu-img reads in the same layers. QemuLayerOptions checks nothing
// itself, so it relies on a family that has passed both steps. All of them share one order: layer
// 0 is the top, and layer i + 1 is the backing file of layer i.
[[noreturn]] void Refuse(const std::string& message) {
    throw ImageError(ImageError::Reason::kUnsupportedFormat, message);
}

// A name read from an image, fit for a message.
std::string Shown(std::string_view text) {
    // Control bytes and non-ASCII become '?', so a name cannot break up the message. A name of 121
    // characters shows its first 120 and then dots; one of exactly 120 is shown whole.
    std::string shown = "\"";
    for (const char c : text.substr(0, 120)) {
        shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return shown + (text.size() > 120 ? "...\"" : "\"");
}

// Whether QEMU would take `name` for something else than a local file: a
// protocol ("nbd://...", "file:...") or options ("json:{...}"), as any name
// with a colon before its first slash.
bool NamesMoreThanAFile(const std::string& name) {
    const std::size_t colon = name.find(':');
    return colon != std::string::npos && colon < name.find('/');
}

// The extents of `layer`, each a regular file of its own beside it: a link
// or anything else could send QEMU's writes elsewhere.
void TakeExtents(ImageLayer& layer) {
    for (const std::string& name : layer.format.extent_files) {
        const fs::path path = layer.path.parent_path() / name;
        const std::string what = layer.path.string() + " is " + layer.format.description +
                                 " whose extent " + Shown(name);
        // The name is checked before it is used on disk, because a slash or ".." would lead out of
        // the layer's folder, and joining an absolute name with operator/ would drop that folder
        // altogether.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            Refuse(what +
                   " is not a file beside it; this program writes only extents that lie "
                   "beside the descriptor, named without a folder");
        }
        // lstat describes the link itself. With stat the symbolic link test below could never be
        // true, and the link's target would be judged instead.
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            Refuse(what + " cannot be found: " + std::strerror(errno));
        }
        if (S_ISLNK(status.st_mode)) {
            Refuse(what +
                   " is a symbolic link; this program writes only extents that are plain "
                   "files beside the descriptor, never what a link leads to");
        }
        if (!S_ISREG(status.st_mode)) {
            Refuse(what + " is not a regular file");
        }
        layer.extents.push_back(path);
    }
}

// The image `over` is written over, checked as a file to read before it is
// opened; `seen` holds the files of the chain so far.
ImageLayer BackingLayer(const ImageLayer& over, const fs::path& image,
                        std::set<std::pair<dev_t, ino_t>>& seen, std::size_t depth) {
    const std::string& name = over.format.backing_file;
    const std::string what = over.path.string() + " is written over " + Shown(name);
    // `depth` is the number of layers already in the chain, so a family holds at most
    // kMaxImageChainDepth layers, the top one included.
    if (depth >= kMaxImageChainDepth) {
        Refuse(image.string() + " is written over a chain of more than " +
               std::to_string(kMaxImageChainDepth) +
               " images; this program follows no longer chain (qemu-img convert makes one "
               "image of it)");
    }
    if (name.rfind("json:", 0) == 0 || NamesMoreThanAFile(name)) {
        Refuse(what + ", which is not a plain local file name (QEMU would take it as " +
               (name.rfind("json:", 0) == 0 ? "options" : "a protocol") +
               "); this program follows only plain file names");
    }
    // A relative name is taken from the folder of the layer that holds it, not from the working
    // directory or the top image's folder, so the chain may pass through several folders.
    const fs::path path =
        fs::path(name).is_absolute() ? fs::path(name) : over.path.parent_path() / name;
    // Unlike extents, a backing file may be reached through a link: stat follows it, and the type,
    // device and inode seen here are those of the target.
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        Refuse(what + ", which cannot be found (" + path.string() + ": " + std::strerror(errno) +
               ")");
    }
    if (!S_ISREG(status.st_mode)) {
        Refuse(what + ", which is not a regular file (" + path.string() +
               "); this program follows only plain files");
    }
    // Device and inode identify the file whatever it is called, so a loop through a link or a
    // differently spelled path is found too. insert reports false in `second` when the pair is
    // already there.
    if (!seen.insert({status.st_dev, status.st_ino}).second) {
        Refuse(what + ", which is already in its own chain (" + path.string() + "): a loop");
    }
    ImageLayer layer;
    layer.path = path;
    // The format comes from the backing file's own header, never from what the layer above says of
    // it; CompareLayer checks the two against each other later.
    layer.format = DetectImageFormat(*OpenImageFile(path, ImageAccess::kReadOnly), path.string());
    TakeExtents(layer);
    return layer;
}

std::string Normal(const std::string& path) {
    return fs::path(path).lexically_normal().string();
}

void CompareLayer(const ImageFamily& family, std::size_t index, const QemuLayerNames& qemu) {
    const ImageLayer& layer = family.layers[index];
    const std::string name = layer.path.string();
    const std::string& ours = layer.format.backing_file;
    // A missing backing file and an empty name count as the same, since a layer without one has an
    // empty `backing_file` here.
    if (qemu.backing_file.value_or("") != ours) {
        Refuse(name + ": QEMU reads " +
               (qemu.backing_file ? "the backing file " + Shown(*qemu.backing_file)
                                  : std::string("no backing file")) +
               " in it, this program " + (ours.empty() ? std::string("none") : Shown(ours)) +
               "; an image read two ways is not written");
    }
    // The stored format can only be checked when there is a layer below; the bound keeps index + 1
    // inside the vector for the last one.
    if (qemu.backing_format && index + 1 < family.layers.size() &&
        *qemu.backing_format != family.layers[index + 1].format.QemuDriver()) {
        Refuse(name + ": its backing file " + family.layers[index + 1].path.string() +
               " is stored as a " + Shown(*qemu.backing_format) + " image, but is " +
               family.layers[index + 1].format.description +
               "; an image read two ways is not written");
    }
    if (qemu.data_file) {
        Refuse(name + ": QEMU reads an external data file " + Shown(*qemu.data_file) +
               " in it; this program writes only images whose data lies in the image itself");
    }
    // For any container but VMDK the list stays empty, so a single extent reported by QEMU is
    // enough to refuse the layer.
    std::vector<std::string> expected;
    if (layer.format.container == ContainerFormat::kVmdk) {
        for (const fs::path& extent : layer.extents) {
            expected.push_back(Normal(extent.string()));
        }
        if (expected.empty()) {
            expected.push_back(Normal(name));  // a sparse VMDK is its own extent
        }
    }
    // Running to the longer list catches an extra extent on either side. With 2 expected and 3
    // reported, i = 2 reaches the second refusal. Extents are compared position by position, so
    // the same files in another order are refused as well.
    for (std::size_t i = 0; i < std::max(expected.size(), qemu.extent_files.size()); ++i) {
        if (i >= qemu.extent_files.size()) {
            Refuse(name + ": QEMU opens no extent where this program reads " + Shown(expected[i]) +
                   "; an image read two ways is not written");
        }
        if (i >= expected.size() || Normal(qemu.extent_files[i]) != expected[i]) {
            Refuse(name + ": QEMU would open the extent " + Shown(qemu.extent_files[i]) +
                   (i < expected.size() ? " where this program reads " + Shown(expected[i])
                                        : std::string(", which this program does not read")) +
                   "; an image read two ways is not written");
        }
    }
}

}  // namespace

ImageFamily ReadImageFamily(const fs::path& image, const ImageFormat& format) {
    ImageFamily family;
    ImageLayer top;
    // An absolute path gives relative backing and extent names a folder to start from, even when
    // the image was named without one.
    top.path = fs::absolute(image);
    top.format = format;
    TakeExtents(top);
    std::set<std::pair<dev_t, ino_t>> seen;
    struct stat status {};
    // Putting the top image in `seen` first lets a chain that leads back to it be recognised as a
    // loop.
    if (stat(top.path.c_str(), &status) == 0) {
        seen.insert({status.st_dev, status.st_ino});
    }
    family.layers.push_back(std::move(top));
    // The loop ends at the first layer without a backing name. BackingLayer takes a reference into
    // the vector, but it has returned its layer before push_back can move the storage.
    while (!family.layers.back().format.backing_file.empty()) {
        family.layers.push_back(BackingLayer(family.layers.back(), family.layers.front().path, seen,
                                             family.layers.size()));
    }
    return family;
}

void CompareWithQemu(const ImageFamily& family, const fs::path& qemu_img) {
    for (std::size_t i = 0; i < family.layers.size(); ++i) {
        const ImageLayer& layer = family.layers[i];
        CompareLayer(family, i, QemuReadsLayer(qemu_img, layer.path, layer.format.QemuDriver()));
    }
}

std::string QemuLayerOptions(const ImageFamily& family, ImageAccess access) {
    const bool read_only = access == ImageAccess::kReadOnly;
    std::string options;
    std::string prefix;
    // The prefix grows by one "backing." a layer: empty for the top, "backing." for the next,
    // "backing.backing." for the third. It addresses each layer inside the one above it.
    for (std::size_t i = 0; i < family.layers.size(); ++i, prefix += "backing.") {
        const ImageLayer& layer = family.layers[i];
        options += (i == 0 ? "" : ",") + prefix + "driver=" + layer.format.QemuDriver();
        if (i == 0 && layer.format.container == ContainerFormat::kQcow2) {
            options += ",lazy-refcounts=off";  // a crash leaves no dirty image
        }
        if (layer.format.container == ContainerFormat::kDynamicVhd) {
            options += "," + prefix + "force_size_calc=current_size";
        }
        options += "," + prefix + "file.driver=file," + prefix +
                   "file.filename=" + QemuOptionValue(layer.path.string());
        // The number is the extent's place in the descriptor, which TakeExtents preserves.
        for (std::size_t e = 0; e < layer.extents.size(); ++e) {
            options += "," + prefix + "extents." + std::to_string(e) + ".driver=file";
        }
        if (i == 0 && read_only) {
            // A reader takes no locks, as it takes none on a raw image.
            options += ",read-only=on,file.locking=off";
            for (std::size_t e = 0; e < layer.extents.size(); ++e) {
                options += ",extents." + std::to_string(e) + ".locking=off";
            }
        }
    }
    // An empty name is QEMU 7's way of saying "none" in this syntax.
    return options + "," + prefix.substr(0, prefix.size() - std::string("backing.").size()) +
           "backing=";
}

}  // namespace disk_image
