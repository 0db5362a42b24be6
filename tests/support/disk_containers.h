// SPDX-License-Identifier: GPL-3.0-or-later
// Test support for the container formats of emulators' disks: images made,
// converted, checked and read back by QEMU's own tools (qemu-img, qemu-io),
// the few kinds qemu-img cannot make written by patching the bytes the
// formats' specifications name, and what shows of a qemu-nbd serving an
// image (its process, its locks).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fat_images.h"
#include "temp_dir.h"

namespace test_support {

// Converts `source` (a raw disk) into `image` as qemu-img does for
// `format_and_options` ("qcow2", "vpc -o subformat=dynamic", ...).
inline void QemuImgConvert(const std::filesystem::path& source, const std::filesystem::path& image,
                           const std::string& format_and_options) {
    MustRun("qemu-img convert -f raw -O " + format_and_options + " " + Quote(source) + " " +
            Quote(image));
}

// A qcow2 image over the backing file `base` (named relative to it).
inline void QemuImgOverlay(const std::filesystem::path& base, const std::filesystem::path& top) {
    MustRun("qemu-img create -q -f qcow2 -b " + Quote(base.filename()) + " -F qcow2 " + Quote(top));
}

// What qemu-img check finds: empty when the image is clean or its format
// has no check (the dynamic VHD).
inline std::string QemuImgCheckFindings(const std::filesystem::path& image) {
    const ShellResult result = Shell("qemu-img check " + Quote(image));
    return result.status == 0 || result.status == 63 ? "" : result.output;
}

// The image's disk as qemu-img reads it, written to `raw`.
inline void QemuImgToRaw(const std::filesystem::path& image, const std::filesystem::path& raw) {
    MustRun("qemu-img convert -O raw " + Quote(image) + " " + Quote(raw));
}

inline std::uint32_t Le32At(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value =
            (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    }
    return value;
}

// Sets `bits` in the byte at `offset_bytes`.
inline void SetBits(const std::filesystem::path& image, std::uint64_t offset_bytes, unsigned bits) {
    const std::string bytes = Slurp(image);
    Patch(image, offset_bytes,
          std::string(
              1, static_cast<char>(static_cast<unsigned char>(bytes.at(offset_bytes)) | bits)));
}

// A dynamic VHD made differencing: disk type 4 in the footer's copy at the
// start, where the type is read first.
inline void MarkVhdDifferencing(const std::filesystem::path& image) {
    Patch(image, 63, "\x04");
}

// A VDI made a VirtualBox snapshot: a parent UUID in its header.
inline void MarkVdiDifferencing(const std::filesystem::path& image) {
    Patch(image, 0x1B8, "parent disk uuid");
}

// A VHDX made differencing: the HasParent bit (1) of the flags of its file
// parameters, the metadata item whose table entry names its offset from the
// start of the metadata table.
inline void MarkVhdxDifferencing(const std::filesystem::path& image) {
    const std::string bytes = Slurp(image);
    const std::string parameters_guid(
        "\x37\x67\xA1\xCA\x36\xFA\x43\x4D\xB3\xB6\x33\xF0\xAA\x44\xE7\x6B", 16);
    const std::size_t table = bytes.find("metadata");
    const std::size_t entry = bytes.find(parameters_guid, table);
    if (table == std::string::npos || entry == std::string::npos) {
        throw std::runtime_error("no VHDX file parameters in " + image.string());
    }
    SetBits(image, table + Le32At(bytes, entry + 16) + 4, 2);
}

// A VMDK descriptor of `create_type` with `extent_lines`, beside a 1 MiB
// extent file disk-flat.vmdk.
inline void WriteVmdkDescriptor(const std::filesystem::path& image, const std::string& create_type,
                                const std::string& extent_lines) {
    WriteFile(image.parent_path() / "disk-flat.vmdk", std::string(1 << 20, '\0'));
    WriteFile(image,
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
              "createType=\"" +
                  create_type + "\"\n\n# Extent description\n" + extent_lines +
                  "\n\n# The Disk Data Base\n#DDB\nddb.adapterType = \"ide\"\n");
}

// The processes called qemu-nbd that have `image` open.
inline std::vector<pid_t> QemuNbdServing(const std::filesystem::path& image) {
    namespace fs = std::filesystem;
    std::vector<pid_t> found;
    struct stat wanted {};
    if (stat(image.c_str(), &wanted) != 0) {
        return found;
    }
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream comm(process.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "qemu-nbd") {
            continue;
        }
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", error)) {
            struct stat target {};
            if (stat(fd.path().c_str(), &target) == 0 && target.st_ino == wanted.st_ino &&
                target.st_dev == wanted.st_dev) {
                found.push_back(std::stoi(pid));
                break;
            }
        }
    }
    return found;
}

// Whether the qemu-nbd `pid` serves its image for writing (it was not
// started with --read-only).
inline bool ServesForWriting(pid_t pid) {
    const std::string command_line = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
    return !command_line.empty() && command_line.find("--read-only") == std::string::npos;
}

// The lines of /proc/locks on `image`.
inline std::vector<std::string> LocksOn(const std::filesystem::path& image) {
    struct stat status {};
    stat(image.c_str(), &status);
    const std::string inode = ":" + std::to_string(status.st_ino) + " ";
    std::vector<std::string> lines;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find(inode) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace test_support
