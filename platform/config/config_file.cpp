// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/config.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVariablePrefix = "TESSARY_";
constexpr std::string_view kSpaces = " \t\r";

// The keys besides the drive letters' drive_a to drive_z.
const std::string kOtherKeys[] = {ConfigKey(kStartFolderVariable), ConfigKey(kQemuNbdVariable),
                                  ConfigKey(kSoundFontVariable), ConfigKey(kAudioDriverVariable),
                                  ConfigKey(kAudioFileVariable)};

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::string HomeFolder() {
    if (auto home = Env("HOME")) {
        return *home;
    }
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// XDG base directory rules: a relative XDG_CONFIG_HOME is invalid and ignored.
fs::path ConfigFilePath() {
    if (auto config_home = Env("XDG_CONFIG_HOME");
        config_home && fs::path(*config_home).is_absolute()) {
        return fs::path(*config_home) / "tessary" / "tessary.conf";
    }
    return fs::path(HomeFolder()) / ".config" / "tessary" / "tessary.conf";
}

std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kSpaces);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
}

bool KnownKey(const std::string& key) {
    if (key.size() == 7 && key.starts_with("drive_") && key[6] >= 'a' && key[6] <= 'z') {
        return true;
    }
    return std::ranges::find(kOtherKeys, key) != std::end(kOtherKeys);
}

// A line as the reader sees it: control characters shown as '?'.
std::string Shown(std::string_view line) {
    std::string shown;
    for (const char c : line.substr(0, 60)) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
    return line.size() > 60 ? shown + "..." : shown;
}

struct ConfigFileContents {
    ConfigFileReport report;
    std::map<std::string, std::string> values;  // by lower-case key
};

void ParseLines(std::string_view text, ConfigFileContents* contents) {
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t end = text.find('\n');
        const std::string_view line = Trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A byte-order mark, which some editors write, is no part of the key.
        const std::string_view content =
            line_number == 1 && line.starts_with("\xEF\xBB\xBF") ? Trimmed(line.substr(3)) : line;
        if (content.empty() || content.front() == '#' || content.front() == ';' ||
            (content.front() == '[' && content.back() == ']')) {
            continue;
        }
        const std::string where = "line " + std::to_string(line_number) + ": ";
        const std::size_t equals = content.find('=');
        if (equals == std::string_view::npos) {
            contents->report.bad_lines.push_back(where + "'" + Shown(content) + "' has no '='");
            continue;
        }
        std::string key(Trimmed(content.substr(0, equals)));
        for (char& c : key) {
            c = AsciiLower(c);
        }
        if (key.empty()) {
            contents->report.bad_lines.push_back(where + "'" + Shown(content) + "' has no key");
            continue;
        }
        if (!KnownKey(key)) {
            contents->report.unknown_keys.push_back(where + Shown(key));
            continue;
        }
        // A later line for the same key wins, as in most INI readers.
        contents->values[key] = std::string(Trimmed(content.substr(equals + 1)));
    }
}

ConfigFileContents ReadConfigFile() {
    ConfigFileContents contents;
    ConfigFileReport& report = contents.report;
    report.path = ConfigFilePath();
    // Non-blocking, so that a FIFO under the file's name cannot hang the
    // start; only a regular file is read.
    const int fd = ::open(report.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return contents;
        }
        report.state = ConfigFileReport::State::kUnreadable;
        report.why_unreadable = std::strerror(errno);
        return contents;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        report.state = ConfigFileReport::State::kUnreadable;
        report.why_unreadable = "not a regular file";
        return contents;
    }
    std::string text(kConfigFileMaxBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            report.state = ConfigFileReport::State::kUnreadable;
            report.why_unreadable = std::strerror(errno);
            ::close(fd);
            return contents;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text.resize(filled);
    report.state = ConfigFileReport::State::kRead;
    if (filled > kConfigFileMaxBytes) {
        text.resize(kConfigFileMaxBytes);
        // The line cut in two is not read at all.
        text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n'));
        report.bad_lines.push_back("longer than " + std::to_string(kConfigFileMaxBytes) +
                                   " bytes; the rest is not read");
    }
    ParseLines(text, &contents);
    return contents;
}

const ConfigFileContents& Contents() {
    static const ConfigFileContents contents = ReadConfigFile();
    return contents;
}

std::string WithHome(const std::string& value) {
    if (value == "~" || value.starts_with("~/")) {
        return HomeFolder() + value.substr(1);
    }
    return value;
}

}  // namespace

std::string ConfigKey(std::string_view variable) {
    if (variable.starts_with(kVariablePrefix)) {
        variable.remove_prefix(kVariablePrefix.size());
    }
    std::string key(variable);
    for (char& c : key) {
        c = AsciiLower(c);
    }
    return key;
}

ConfigValue LookUpConfig(std::string_view variable) {
    if (auto value = Env(std::string(variable).c_str())) {
        return {std::move(value), ConfigSource::kVariable};
    }
    const auto& values = Contents().values;
    if (const auto found = values.find(ConfigKey(variable));
        found != values.end() && !found->second.empty()) {
        return {WithHome(found->second), ConfigSource::kFile};
    }
    return {std::nullopt, ConfigSource::kDefault};
}

std::string DescribeConfigSource(std::string_view variable, ConfigSource source) {
    const std::string in_file = ConfigKey(variable) + " in " + ConfigFile().path.string();
    switch (source) {
        case ConfigSource::kVariable:
            return std::string(variable);
        case ConfigSource::kFile:
            return in_file;
        case ConfigSource::kDefault:
            break;
    }
    return "the default; neither " + std::string(variable) + " nor " + in_file + " sets it";
}

const ConfigFileReport& ConfigFile() {
    return Contents().report;
}

std::string ConfigFileWarnings() {
    const ConfigFileReport& report = ConfigFile();
    const std::string file = "tessary: settings file " + report.path.string();
    std::string text;
    if (report.state == ConfigFileReport::State::kUnreadable) {
        text += file + ": cannot be read (" + report.why_unreadable + ")\n";
    }
    for (const std::string& bad : report.bad_lines) {
        text += file + ", " + bad + "; left out\n";
    }
    return text;
}

}  // namespace platform
