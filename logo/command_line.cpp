// SPDX-License-Identifier: GPL-3.0-or-later
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "names.h"

namespace logo {
namespace {

// Turns the words of the command line into one Command, or throws UsageError with the text to
// show. ParseCommandLine walks the words once: options fill the Command as they come, and
// everything else is collected as a file. What depends on several words together, such as the
// number of files an action needs, is judged by CheckOperands only after the last word, so options
// and files may come in any order.
constexpr const char* kUsage =
    "usage: tessary-logo [--fit | --fill | --stretch] [--animated-colors N]\n"
    "                    [--animated-band ROWS] [--no-dither] INPUT OUTPUT.BMP\n"
    "       tessary-logo [conversion options] --into IMAGE_OR_FOLDER INPUT\n"
    "       tessary-logo --check FILE...\n"
    "       tessary-logo --preview [--rate STEPS_PER_SECOND] FILE...\n"
    "       tessary-logo --preview-frames DIR FILE\n";

// The limits and defaults are plain text here and again in the refusals below, so a change to a
// constant such as kMaxAnimatedColors has to be repeated in them.
constexpr const char* kHelp =
    "Makes a Windows 95 boot picture (320 by 400 pixels, 256 colours, an uncompressed\n"
    "8-bit BMP) from a PNG, JPEG, GIF, BMP or WebP picture, checks boot pictures, or\n"
    "shows them as Windows 95 does while it boots.\n"
    "\n"
    "  --fit                  the whole picture, black bars where its shape is not\n"
    "                         the screen's 4:3 (the default)\n"
    "  --fill                 the whole screen, the picture's edges cropped\n"
    "  --stretch              the whole picture, stretched to 4:3\n"
    "  --animated-colors N    keep the last N palette entries free and have Windows 95\n"
    "                         cycle them (0 to 254; the standard picture cycles 20);\n"
    "                         0, the default, keeps the palette still\n"
    "  --animated-band ROWS   paint the bottom ROWS rows (1 to 400) with those entries\n"
    "                         in order across the width, so that the band moves at\n"
    "                         boot; 20 entries unless --animated-colors says\n"
    "  --no-dither            plain nearest colours, no dithering\n"
    "  --into IMAGE_OR_FOLDER write the picture as C:\\LOGO.SYS of the drive C that\n"
    "                         is this disk image (raw, or any format qemu-nbd serves)\n"
    "                         or folder, as tessary replaces it at a run: whole or\n"
    "                         not at all, and never while an emulator holds it\n"
    "  --check FILE...        say for each FILE whether it is a proper boot picture\n"
    "                         and what is wrong; exit status 1 when one is not\n"
    "  --preview FILE...      show each FILE in a window as Windows 95 shows it at\n"
    "                         boot, its palette cycling; Right or Space: the next\n"
    "                         file, Left: the one before, Escape or Q: quit\n"
    "  --rate STEPS_PER_SECOND\n"
    "                         palette steps per second in the preview, 0 to 70;\n"
    "                         10 unless given, as the standard picture is seen to\n"
    "                         take (Windows 95's own rate is not documented)\n"
    "  --preview-frames DIR FILE\n"
    "                         write what the preview shows at 640 by 480, one PNG\n"
    "                         per step of a whole cycle, to DIR/frame-000.png\n"
    "                         onwards; needs no display\n"
    "  --help                 this text\n";

// The value of the option `name` when `args[i]` is that option, given as
// `name VALUE` or `name=VALUE`; `i` then points at the last word used.
std::optional<std::string> OptionValue(const std::vector<std::string>& args, std::size_t& i,
                                       std::string_view name, std::string_view what) {
    const std::string& arg = args[i];
    if (arg == name) {
        if (i + 1 == args.size()) {
            throw UsageError{std::string(name) + " needs " + std::string(what)};
        }
        // The next word is taken whatever it looks like: "--into --check" names a target called
        // "--check".
        return args[++i];
    }
    // The length test comes first so that arg[name.size()] exists, and the '=' keeps a longer
    // option that merely starts with this name from matching. "--rate=" gives an empty value, not
    // nullopt.
    if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
        arg[name.size()] == '=') {
        return arg.substr(name.size() + 1);
    }
    return std::nullopt;
}

// `refusal` is the start of the message, completed with the quoted text. from_chars skips no
// blanks and takes no '+', and a number too large for int comes back as an error; the test against
// `end` refuses trailing characters, as in "20x".
int WholeNumber(const std::string& text, int min, int max, const std::string& refusal) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < min || value > max) {
        throw UsageError{refusal + ", not " + QuotedName(text)};
    }
    return value;
}

// The fixed format takes no exponent: "1e1" stops at the 'e' and is refused for what is left over.
// from_chars does read "nan", which would pass both range comparisons since each is false for it,
// hence isfinite.
double StepsPerSecond(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0 ||
        value > kMaxStepsPerSecond) {
        throw UsageError{"--rate takes a number of steps per second from 0 to 70, not " +
                         QuotedName(text)};
    }
    return value;
}

// kConvert also stands for "no action chosen yet", so any action may replace it. Naming the same
// action twice is accepted; two different ones are refused.
void SetAction(Command& command, Action action) {
    if (command.action != Action::kConvert && command.action != action) {
        throw UsageError{"--check, --preview and --preview-frames do not go together"};
    }
    command.action = action;
}

// What each action needs besides its options.
void CheckOperands(Command& command, bool animated_colors_given) {
    const std::size_t files = command.files.size();
    if (!command.into.empty() && command.action != Action::kConvert) {
        throw UsageError{"--into goes with a conversion only"};
    }
    // Only a conversion goes on past this switch; the checks after it concern its operands and
    // options.
    switch (command.action) {
        case Action::kCheck:
            if (files == 0) {
                throw UsageError{"--check needs at least one file"};
            }
            return;
        case Action::kPreview:
            if (files == 0) {
                throw UsageError{"--preview needs at least one file"};
            }
            return;
        case Action::kPreviewFrames:
            if (files != 1) {
                throw UsageError{"--preview-frames takes a DIR and one FILE"};
            }
            return;
        case Action::kConvert:
            break;
        case Action::kHelp:
            return;
    }
    // With --into the target is already named, so the single file is the input; otherwise the
    // second file is the output.
    if (!command.into.empty()) {
        if (files != 1) {
            throw UsageError{"--into takes one INPUT"};
        }
    } else if (files != 2) {
        throw UsageError{files < 2 ? "needs an INPUT and an OUTPUT.BMP"
                                   : "takes one INPUT and one OUTPUT.BMP"};
    }
    ConvertOptions& options = command.convert;
    // A band without --animated-colors gets the default count. An explicit 0 must stay 0 to be
    // refused below, which is why the flag is passed in rather than testing the count alone.
    if (options.animated_band_rows > 0 && !animated_colors_given) {
        options.animated_colors = kDefaultBandColors;
    }
    if (options.animated_band_rows > 0 && options.animated_colors == 0) {
        throw UsageError{"--animated-band needs --animated-colors of 1 or more"};
    }
}

}  // namespace

Command ParseCommandLine(const std::vector<std::string>& args) {
    Command command;
    bool animated_colors_given = false;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty word and a lone "-" count as files, as does every word after "--", even one
        // that starts with a dash.
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            command.files.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--help" || arg == "-h") {
            // Returns at once, so later words are not read and no operands are required; a faulty
            // word before --help still throws.
            command.action = Action::kHelp;
            return command;
        } else if (arg == "--check") {
            SetAction(command, Action::kCheck);
        } else if (arg == "--preview") {
            SetAction(command, Action::kPreview);
        } else if (const auto dir = OptionValue(args, i, "--preview-frames", "a folder")) {
            // OptionValue has moved `i` to the value when that was a separate word, so the loop
            // continues behind it. When it does not match it leaves `i` alone, and the next branch
            // tests the same word.
            SetAction(command, Action::kPreviewFrames);
            command.frames_dir = *dir;
        } else if (const auto into = OptionValue(args, i, "--into", "a disk image or folder")) {
            // CheckOperands reads an empty `into` as "not given", so an empty value has to be
            // refused here.
            if (into->empty()) {
                throw UsageError{"--into needs a disk image or folder"};
            }
            command.into = *into;
        } else if (const auto rate = OptionValue(args, i, "--rate", "a number")) {
            command.steps_per_second = StepsPerSecond(*rate);
        } else if (arg == "--fit") {
            // The three fit options overwrite each other; the last one given wins.
            command.convert.fit_mode = FitMode::kFit;
        } else if (arg == "--fill") {
            command.convert.fit_mode = FitMode::kFill;
        } else if (arg == "--stretch") {
            command.convert.fit_mode = FitMode::kStretch;
        } else if (arg == "--no-dither") {
            command.convert.dither_level = 0.0f;
        } else if (const auto colors = OptionValue(args, i, "--animated-colors", "a number")) {
            command.convert.animated_colors =
                WholeNumber(*colors, 0, kMaxAnimatedColors,
                            "--animated-colors takes a whole number from 0 to 254");
            animated_colors_given = true;
        } else if (const auto rows = OptionValue(args, i, "--animated-band", "a number")) {
            command.convert.animated_band_rows =
                WholeNumber(*rows, 1, boot_picture::kBootPictureHeightPx,
                            "--animated-band takes a number of rows from 1 to 400");
        } else {
            throw UsageError{"unknown option " + QuotedName(arg)};
        }
    }
    CheckOperands(command, animated_colors_given);
    return command;
}

std::string HelpText() {
    // kUsage ends with a newline, so this one leaves a blank line between the two texts.
    return std::string(kUsage) + '\n' + kHelp;
}

}  // namespace logo
