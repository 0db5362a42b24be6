// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/mci.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "fat/ascii_case.h"
#include "sequencer_device.h"
#include "tune_file.h"

namespace platform {

using fat::AsciiUpper;

namespace {

struct Token {
    std::string text;
    bool quoted = false;
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A keyword matches in any case, and only when it was not quoted.
bool IsKeyword(const Token& token, std::string_view keyword) {
    return !token.quoted && AsciiUpper(token.text) == AsciiUpper(keyword);
}

// Splits a command at blanks. A token that starts with a double quote runs
// to the next double quote and must be followed by a blank or the end; a
// double quote anywhere else is refused, so that no text can reopen or close
// a quoted argument.
MCIERROR Tokenize(std::string_view command, std::vector<Token>* tokens) {
    std::size_t i = 0;
    while (true) {
        while (i < command.size() && IsBlank(command[i])) {
            ++i;
        }
        if (i == command.size()) {
            return MCIERR_NO_ERROR;
        }
        if (command[i] == '"') {
            const std::size_t close = command.find('"', i + 1);
            if (close == std::string_view::npos) {
                return MCIERR_NO_CLOSING_QUOTE;
            }
            tokens->push_back({std::string(command.substr(i + 1, close - i - 1)), true});
            i = close + 1;
            if (i < command.size() && !IsBlank(command[i])) {
                return MCIERR_EXTRA_CHARACTERS;
            }
            continue;
        }
        const std::size_t start = i;
        while (i < command.size() && !IsBlank(command[i])) {
            if (command[i] == '"') {
                return MCIERR_EXTRA_CHARACTERS;
            }
            ++i;
        }
        tokens->push_back({std::string(command.substr(start, i - start)), false});
    }
}

// Every device the process has open, by alias (compared without regard to
// case). Its destruction at process exit closes whatever is still open, so
// the sound ends with the process.
class DeviceRegistry {
public:
    DeviceRegistry() = default;
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;
    ~DeviceRegistry() {
        std::map<std::string, std::unique_ptr<SequencerDevice>> closing;
        {
            const std::lock_guard lock(mutex);
            closing.swap(devices);
        }
    }

    std::mutex mutex;
    std::map<std::string, std::unique_ptr<SequencerDevice>> devices;
};

DeviceRegistry& Registry() {
    static DeviceRegistry registry;
    return registry;
}

struct CommandResult {
    MCIERROR error = MCIERR_NO_ERROR;
    std::string text;
};

CommandResult Open(const std::vector<Token>& tokens) {
    if (tokens.size() < 2) {
        return {MCIERR_MISSING_PARAMETER, {}};
    }
    const std::string& element = tokens[1].text;
    std::optional<std::string> type;
    std::optional<std::string> alias;
    for (std::size_t i = 2; i < tokens.size(); i += 2) {
        std::optional<std::string>* flag = nullptr;
        if (IsKeyword(tokens[i], "type")) {
            flag = &type;
        } else if (IsKeyword(tokens[i], "alias")) {
            flag = &alias;
        } else {
            return {MCIERR_UNRECOGNIZED_KEYWORD, {}};
        }
        if (flag->has_value()) {
            return {MCIERR_DUPLICATE_FLAGS, {}};
        }
        if (i + 1 == tokens.size() || tokens[i + 1].text.empty()) {
            return {MCIERR_MISSING_STRING_ARGUMENT, {}};
        }
        *flag = tokens[i + 1].text;
    }
    if (!type || !alias) {
        return {MCIERR_MISSING_PARAMETER, {}};
    }
    if (AsciiUpper(*type) != "SEQUENCER") {
        return {MCIERR_INVALID_DEVICE_NAME, {}};
    }

    DeviceRegistry& registry = Registry();
    const std::lock_guard lock(registry.mutex);
    const std::string key = AsciiUpper(*alias);
    if (registry.devices.contains(key)) {
        return {MCIERR_DUPLICATE_ALIAS, {}};
    }
    MCIERROR error = MCIERR_NO_ERROR;
    // Read whole through its drive, which may be a disk image; the
    // synthesizer plays it from memory.
    auto tune = ReadTune(element, &error);
    if (!tune) {
        return {error, {}};
    }
    auto device = SequencerDevice::Open(std::move(tune->smf), &error);
    if (!device) {
        return {error, {}};
    }
    registry.devices.emplace(key, std::move(device));
    return {};
}

CommandResult Close(const std::string& alias) {
    std::unique_ptr<SequencerDevice> closing;
    {
        DeviceRegistry& registry = Registry();
        const std::lock_guard lock(registry.mutex);
        const auto it = registry.devices.find(AsciiUpper(alias));
        if (it == registry.devices.end()) {
            return {MCIERR_INVALID_DEVICE_NAME, {}};
        }
        closing = std::move(it->second);
        registry.devices.erase(it);
    }
    // Released outside the lock: it may wait for a SoundFont load to end.
    closing.reset();
    return {};
}

// play, stop and status: a command on an open device.
CommandResult DeviceCommand(const std::string& verb, const std::vector<Token>& tokens) {
    if (tokens.size() < 2) {
        return {MCIERR_MISSING_PARAMETER, {}};
    }
    if (verb == "CLOSE") {
        if (tokens.size() > 2) {
            return {MCIERR_UNRECOGNIZED_KEYWORD, {}};
        }
        return Close(tokens[1].text);
    }

    DeviceRegistry& registry = Registry();
    const std::lock_guard lock(registry.mutex);
    const auto it = registry.devices.find(AsciiUpper(tokens[1].text));
    if (it == registry.devices.end()) {
        return {MCIERR_INVALID_DEVICE_NAME, {}};
    }
    SequencerDevice& device = *it->second;
    if (verb == "STATUS") {
        if (tokens.size() < 3) {
            return {MCIERR_MISSING_PARAMETER, {}};
        }
        if (!IsKeyword(tokens[2], "mode") || tokens.size() > 3) {
            return {MCIERR_UNRECOGNIZED_KEYWORD, {}};
        }
        switch (device.GetMode()) {
            case SequencerDevice::Mode::kNotReady:
                return {MCIERR_NO_ERROR, "not ready"};
            case SequencerDevice::Mode::kPlaying:
                return {MCIERR_NO_ERROR, "playing"};
            case SequencerDevice::Mode::kStopped:
                return {MCIERR_NO_ERROR, "stopped"};
        }
        return {MCIERR_NO_ERROR, "stopped"};
    }
    if (tokens.size() > 2) {
        return {MCIERR_UNRECOGNIZED_KEYWORD, {}};
    }
    return {verb == "PLAY" ? device.Play() : device.Stop(), {}};
}

CommandResult Execute(std::string_view command) {
    std::vector<Token> tokens;
    if (const MCIERROR error = Tokenize(command, &tokens); error != MCIERR_NO_ERROR) {
        return {error, {}};
    }
    if (tokens.empty()) {
        return {MCIERR_MISSING_COMMAND_STRING, {}};
    }
    const std::string verb = tokens[0].quoted ? std::string() : AsciiUpper(tokens[0].text);
    if (verb == "OPEN") {
        return Open(tokens);
    }
    if (verb == "PLAY" || verb == "STOP" || verb == "CLOSE" || verb == "STATUS") {
        return DeviceCommand(verb, tokens);
    }
    return {MCIERR_UNRECOGNIZED_COMMAND, {}};
}

}  // namespace

MCIERROR mciSendStringA(const char* command, char* return_buffer, std::uint32_t return_length,
                        void* /*callback_window*/) {
    const bool has_buffer = return_buffer != nullptr && return_length > 0;
    if (has_buffer) {
        return_buffer[0] = '\0';
    }
    if (command == nullptr) {
        return MCIERR_MISSING_COMMAND_STRING;
    }
    CommandResult result;
    try {
        result = Execute(command);
    } catch (...) {
        // What can be thrown on the way is a failure to get memory or a thread.
        return MCIERR_OUT_OF_MEMORY;
    }
    if (has_buffer && result.error == MCIERR_NO_ERROR) {
        const std::size_t room = return_length - 1;
        const std::size_t written = std::min(room, result.text.size());
        std::memcpy(return_buffer, result.text.data(), written);
        return_buffer[written] = '\0';
        if (written < result.text.size()) {
            return MCIERR_PARAM_OVERFLOW;
        }
    }
    return result.error;
}

std::optional<std::string> QuoteMciPath(std::string_view path) {
    const bool unsafe = std::ranges::any_of(path, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '"' || byte < 0x20 || byte == 0x7F;
    });
    if (unsafe) {
        return std::nullopt;
    }
    // Built by appending: GCC 12 at -O3 misreads `"..." + std::string` as an
    // overlapping copy (-Wrestrict) and the build treats that as an error.
    std::string quoted;
    quoted.reserve(path.size() + 2);
    quoted += '"';
    quoted += path;
    quoted += '"';
    return quoted;
}

}  // namespace platform
