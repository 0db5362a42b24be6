#include <QString>
#include <QtGlobal>

#include <charconv>
#include <exception>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "boot_picture/verdict.h"
#include "logo/logo.h"
#include "names.h"

namespace logo {
namespace {

constexpr const char* kUsage =
    "usage: tessary-logo [--fit | --fill | --stretch] [--animated-colors N] [--no-dither] "
    "INPUT OUTPUT.BMP\n"
    "       tessary-logo --check FILE...\n";

constexpr const char* kHelp =
    "Makes a Windows 95 boot picture (320 by 400 pixels, 256 colours, an uncompressed\n"
    "8-bit BMP) from a PNG, JPEG, GIF, BMP or WebP picture, or checks boot pictures.\n"
    "\n"
    "  --fit                  the whole picture, black bars where its shape is not\n"
    "                         the screen's 4:3 (the default)\n"
    "  --fill                 the whole screen, the picture's edges cropped\n"
    "  --stretch              the whole picture, stretched to 4:3\n"
    "  --animated-colors N    keep the last N palette entries free and have Windows 95\n"
    "                         cycle them (0 to 254; the standard picture cycles 20);\n"
    "                         0, the default, keeps the palette still\n"
    "  --no-dither            plain nearest colours, no dithering\n"
    "  --check FILE...        say for each FILE whether it is a proper boot picture\n"
    "                         and what is wrong; exit status 1 when one is not\n"
    "  --help                 this text\n";

// Thrown for a command line that makes no sense; its message is the line.
struct UsageError {
    std::string message;
};

int ParseAnimatedColors(const std::string& text) {
    int value = -1;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < 0 || value > kMaxAnimatedColors) {
        throw UsageError{"--animated-colors takes a whole number from 0 to 254, not " +
                         QuotedName(text)};
    }
    return value;
}

int Check(const std::vector<std::string>& files, std::ostream& out) {
    bool all_proper = true;
    for (const std::string& file : files) {
        const boot_picture::BootPictureVerdict verdict = boot_picture::JudgeBootPictureFile(file);
        all_proper = all_proper && verdict.proper();
        out << OneLine(file) << ": " << boot_picture::DescribeBootPictureVerdict(verdict) << '\n';
    }
    return all_proper ? 0 : 1;
}

int Run(const std::vector<std::string>& args, std::ostream& out) {
    ConvertOptions options;
    std::vector<std::string> operands;
    bool check = false;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            operands.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--help" || arg == "-h") {
            out << kUsage << '\n' << kHelp;
            return 0;
        } else if (arg == "--check") {
            check = true;
        } else if (arg == "--fit") {
            options.fit_mode = FitMode::kFit;
        } else if (arg == "--fill") {
            options.fit_mode = FitMode::kFill;
        } else if (arg == "--stretch") {
            options.fit_mode = FitMode::kStretch;
        } else if (arg == "--no-dither") {
            options.dither_level = 0.0f;
        } else if (arg == "--animated-colors") {
            if (i + 1 == args.size()) {
                throw UsageError{"--animated-colors needs a number"};
            }
            options.animated_colors = ParseAnimatedColors(args[++i]);
        } else if (arg.rfind("--animated-colors=", 0) == 0) {
            options.animated_colors = ParseAnimatedColors(arg.substr(18));
        } else {
            throw UsageError{"unknown option " + QuotedName(arg)};
        }
    }
    if (check) {
        if (operands.empty()) {
            throw UsageError{"--check needs at least one file"};
        }
        return Check(operands, out);
    }
    if (operands.size() != 2) {
        throw UsageError{operands.size() < 2 ? "needs an INPUT and an OUTPUT.BMP"
                                             : "takes one INPUT and one OUTPUT.BMP"};
    }
    const QString input = QString::fromStdString(operands[0]);
    const QString output = QString::fromStdString(operands[1]);
    WriteWholeOrNothing(output, ConvertToBootPicture(input, options));
    return 0;
}

// Qt's image readers report what they dislike in a file as warnings on the
// standard error ("libpng error: Read Error"); the program says it once,
// in its own line, instead.
void DropQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

class ScopedQuietQt {
public:
    ScopedQuietQt() : previous_(qInstallMessageHandler(DropQtMessages)) {}
    ~ScopedQuietQt() { qInstallMessageHandler(previous_); }
    ScopedQuietQt(const ScopedQuietQt&) = delete;
    ScopedQuietQt& operator=(const ScopedQuietQt&) = delete;

private:
    QtMessageHandler previous_;
};

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const ScopedQuietQt quiet;
    try {
        return Run(args, out);
    } catch (const UsageError& e) {
        err << "tessary-logo: " << e.message << " (tessary-logo --help tells more)\n";
    } catch (const LogoError& e) {
        err << "tessary-logo: " << e.what() << '\n';
    } catch (const std::bad_alloc&) {
        err << "tessary-logo: not enough memory\n";
    } catch (const std::exception& e) {
        err << "tessary-logo: " << OneLine(std::string(e.what())) << '\n';
    }
    return 1;
}

}  // namespace logo
