// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/command_line.h"

#include <cstring>
#include <string_view>

#include "settings/places.h"

namespace shell {

// Turns the arguments into one action and builds the texts the program prints about itself.
// ParseCommandLine goes from left to right, notes the options it meets and chooses among them only
// after the loop, while a usage error returns at once. The unknown_option of such an error is what
// UsageErrorText expects, with an empty string standing for a "--" that has nothing after it.
// Option and program names pass through PrintableText before they go into an error line.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
    bool help = false;
    bool version = false;
    bool check = false;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        // A string_view cannot be built from a null pointer, so a null entry is read as an empty
        // argument and then skipped.
        const std::string_view argument(argv[i] != nullptr ? argv[i] : "");
        if (argument == "--") {
            // Returns before the flags are looked at, so "--help --" is a usage error and not a
            // request for help.
            if (i + 1 == argc) {
                return {CommandAction::kUsageError, {}, {}};
            }
            // Nothing here is compared with the options: "-- prog --help" gives the command {prog,
            // --help} and leaves help false.
            for (int j = i + 1; j < argc; ++j) {
                command.emplace_back(argv[j] != nullptr ? argv[j] : "");
            }
            // The inner loop has taken everything that was left. Going on with the outer one would
            // read the command's own arguments as options.
            break;
        }
        // The test for empty comes first because front() needs a character. A lone "-" is not
        // skipped here: it matches no option below and is reported as unknown.
        if (argument.empty() || argument.front() != '-') {
            continue;
        }
        if (argument == "--help") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else if (argument == "--check") {
            check = true;
        } else {
            // The first unknown option ends the scan, so it is the one named when there are
            // several, even if --help came before it.
            return {CommandAction::kUsageError, std::string(argument), {}};
        }
    }
    // The order of these tests is the order of precedence. A command given along with --help or
    // --version is dropped.
    if (help) {
        return {CommandAction::kHelp, {}, {}};
    }
    if (version) {
        return {CommandAction::kVersion, {}, {}};
    }
    // The command is handed on for a check as well, so that the check can say what would start.
    return {check ? CommandAction::kCheck : CommandAction::kRun, {}, std::move(command)};
}

std::string HelpText() {
    // In a raw string the backslashes of C:\LOGO.SYS stand for themselves and line breaks are
    // printed as typed. A closing parenthesis right before a double quote would end the text
    // early.
    std::string text = R"(Usage: tessary [--check | --help | --version] [-- COMMAND [ARGS...]]

Copies a bitmap chosen at random from the *.BMP files of the working directory
over C:\LOGO.SYS, the Windows 95 boot picture, plays a random *.MID tune, shows
both in a small window and quits after NumSeconds ticks of one second.

Options:
  --check    report what a run started here would find and do, one finding a
             line, problems marked; changes nothing and needs no display;
             exit status 0 when a run would change the boot picture, else 1
  --help     show this help and exit
  --version  show the name and version and exit
  -- COMMAND [ARGS...]
             start COMMAND (the emulator) the moment the boot picture step is
             over, whatever its outcome, so the tune plays while Windows 95
             boots: no shell, the arguments as given, the environment as
             given to tessary, its working directory and terminal. A disk
             image is let go of first. When its run is over, tessary lets go
             of its window and sound and waits for COMMAND, which keeps the
             terminal; the exit status is COMMAND's (128+N when signal N
             ended it). SIGTERM, SIGHUP and SIGINT sent to tessary are passed
             on to COMMAND. One that cannot start is named on stderr and the
             run goes on. With no display, tessary says so in its one line and
             then runs COMMAND in its own place, so the exit status is
             COMMAND's (127 when it is not found, 126 when it cannot run).
             With --check: say what would start and whether PATH finds it.
             Example: tessary -- qemu-system-i386 -monitor stdio
                        -drive file=win95.img,format=raw

Environment:
  TESSARY_DRIVE_C       host folder, or disk image file, of drive C:
                        (default $XDG_DATA_HOME/tessary/drive_c, that is
                        ~/.local/share/tessary/drive_c)
  TESSARY_DRIVE_X       the same for drive X:, for any letter X
                        (Z: is / unless set; other letters are unmapped)
  TESSARY_START_IN      the folder to start in, a Windows path such as
                        C:\TESSARY (default: the working directory)
  TESSARY_QEMU_NBD      the qemu-nbd that serves qcow2, VDI, VMDK, VHDX and
                        dynamic VHD images (default: qemu-nbd on PATH)
  TESSARY_SOUNDFONT     the SoundFont to play with
                        (default /usr/share/sounds/sf2/default-GM.sf2)
  TESSARY_AUDIO_DRIVER  the FluidSynth audio driver (pulseaudio, alsa, jack,
                        file, ...; default PulseAudio, then ALSA)
  TESSARY_AUDIO_FILE    the WAV file the file driver writes
                        (default fluidsynth.wav)
  Each may also be set in the settings file below, for launches without a
  shell (the menu, autostart); a variable that is set wins over the file.

Files:
  ~/.config/tessary/tessary.conf  ($XDG_CONFIG_HOME/tessary/tessary.conf)
                        the settings file: one "key = value" a line, the key
                        a variable's name without TESSARY_ in any case
                        (drive_c = /home/me/vms/win95.img, start_in =
                        C:\TESSARY, soundfont = ~/gm.sf2); # starts a
                        comment; read only. --check says where each value
                        came from and names a line it cannot use
  C:\WINDOWS\WIN.INI    [Tessary] MainPath=<the program folder>
                        (default C:\program files\tessary); read only
  TESSARY.INI           in the program folder: [General] NumPics, NumMidis,
                        NumSeconds; read only
  *.BMP, *.MID          the pictures and tunes, in the start folder
  C:\LOGO.SYS           the boot picture, replaced whole by the chosen one
  ~/.local/state/tessary  ($XDG_STATE_HOME/tessary) the record of a write into
                        a disk image, kept until it is done, so that the next
                        run finishes or undoes one that was cut off
)";
    // Looked up on each call, so the line follows the environment of the moment. A drive without a
    // mapping gets a line of its own, and the help still prints.
    if (const auto drive_c = settings::DriveC()) {
        text += "\nDrive C: is now " + drive_c->host_path.string() + "\n";
    } else {
        text += "\nDrive C: is not mapped now\n";
    }
    text += "\nSee tessary(1) for the whole story.\n";
    return text;
}

std::string VersionText() {
    return std::string("tessary ") + TESSARY_VERSION + "\n";
}

std::string PrintableText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        // Holds whether char is signed or not: a byte of 0x80 or more is either negative, and so
        // below the blank, or above '~'.
        shown += (c >= ' ' && c <= '~') ? c : '?';
    }
    return shown;
}

std::string UsageErrorText(const std::string& unknown_option) {
    // An unknown option has at least its leading dash, so an empty string is free to mean the
    // other error.
    if (unknown_option.empty()) {
        return "tessary: '--' needs a command after it; see 'tessary --help'\n";
    }
    return "tessary: unknown option '" + PrintableText(unknown_option) +
           "'; see 'tessary --help'\n";
}

// The caller must pass the errno value it saved when the start failed, since calls made in between
// may change errno.
std::string CannotStartText(const std::string& program, int error) {
    return "tessary: cannot start '" + PrintableText(program) + "': " + std::strerror(error) + "\n";
}

}  // namespace shell
