// SPDX-License-Identifier: GPL-3.0-or-later
// Test support for disk images: FAT volumes made and read by tools nobody here
// wrote (mkfs.fat and fsck.fat from dosfstools, mcopy/mtype/mdir from mtools),
// run through the shell with every path quoted.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

struct ShellResult {
    int status = -1;     // exit status, or -1 when the command did not exit
    std::string output;  // standard output and standard error together
};

inline ShellResult Shell(const std::string& command) {
    ShellResult result;
    FILE* pipe = popen(("exec 2>&1; " + command).c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("popen failed: " + command);
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Runs a command that must succeed; throws with its output otherwise.
inline std::string MustRun(const std::string& command) {
    ShellResult result = Shell(command);
    if (result.status != 0) {
        throw std::runtime_error(command + " failed (" + std::to_string(result.status) +
                                 "): " + result.output);
    }
    return result.output;
}

inline std::string Quote(const std::filesystem::path& path) {
    std::string quoted = "'";
    for (const char c : path.string()) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// mtools' name for a volume `offset_bytes` into an image file.
inline std::string MtoolsImage(const std::filesystem::path& image, std::uint64_t offset_bytes) {
    return Quote(image.string() + (offset_bytes == 0 ? "" : "@@" + std::to_string(offset_bytes)));
}

inline std::string Mtools(const std::string& tool, const std::filesystem::path& image,
                          std::uint64_t offset_bytes, const std::string& arguments) {
    return "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + tool + " -i " +
           MtoolsImage(image, offset_bytes) + " " + arguments;
}

// Copies a host file into the volume as `dos_path` ("::TESSARY/A.BMP").
inline void Mcopy(const std::filesystem::path& image, std::uint64_t offset_bytes,
                  const std::filesystem::path& host_file, const std::string& dos_path) {
    MustRun(Mtools("mcopy", image, offset_bytes, "-o " + Quote(host_file) + " " + Quote(dos_path)));
}

inline void Mmd(const std::filesystem::path& image, std::uint64_t offset_bytes,
                const std::string& dos_path) {
    MustRun(Mtools("mmd", image, offset_bytes, Quote(dos_path)));
}

// A file's bytes as mtype gives them back (binary); a missing file gives a
// non-zero status.
inline ShellResult Mtype(const std::filesystem::path& image, std::uint64_t offset_bytes,
                         const std::string& dos_path) {
    return Shell(Mtools("mtype", image, offset_bytes, Quote(dos_path) + " 2>/dev/null"));
}

// What fsck.fat -n finds, without its version line and its summary line:
// empty for a clean volume. The volume must start at byte 0 of `image`.
inline std::vector<std::string> FsckFindings(const std::filesystem::path& image) {
    const ShellResult result = Shell("fsck.fat -n " + Quote(image));
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < result.output.size()) {
        std::size_t end = result.output.find('\n', start);
        if (end == std::string::npos) {
            end = result.output.size();
        }
        std::string line = result.output.substr(start, end - start);
        start = end + 1;
        const bool version = line.rfind("fsck.fat ", 0) == 0;
        const bool summary = line.find(" files, ") != std::string::npos &&
                             line.find(" clusters") != std::string::npos;
        if (!line.empty() && !version && !summary) {
            lines.push_back(line);
        }
    }
    if (result.status != 0 && lines.empty()) {
        lines.push_back("fsck.fat exit status " + std::to_string(result.status));
    }
    return lines;
}

// Overwrites part of a file in place.
inline void Patch(const std::filesystem::path& path, std::uint64_t offset_bytes,
                  const std::string& bytes) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset_bytes));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        throw std::runtime_error("cannot patch " + path.string());
    }
}

inline std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Recognisable bytes: each file's content differs from every other's.
inline std::string Noise(std::size_t size_bytes, std::uint32_t seed) {
    std::string bytes(size_bytes, '\0');
    std::uint32_t state = seed * 2654435761U + 1;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

}  // namespace test_support
