#include "shell/command_line.h"

#include <string_view>

#include "settings/places.h"

namespace shell {

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    bool help = false;
    bool version = false;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i] != nullptr ? argv[i] : "");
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
            return {CommandAction::kUsageError, std::string(argument)};
        }
    }
    if (help) {
        return {CommandAction::kHelp, {}};
    }
    if (version) {
        return {CommandAction::kVersion, {}};
    }
    return {check ? CommandAction::kCheck : CommandAction::kRun, {}};
}

std::string HelpText() {
    std::string text = R"(Usage: tessary [--check | --help | --version]

Copies a bitmap chosen at random from the *.BMP files of the working directory
over C:\LOGO.SYS, the Windows 95 boot picture, plays a random *.MID tune, shows
both in a small window and quits after NumSeconds ticks of one second.

Options:
  --check    report what a run started here would find and do, one finding a
             line, problems marked; changes nothing and needs no display;
             exit status 0 when a run would change the boot picture, else 1
  --help     show this help and exit
  --version  show the name and version and exit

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

Files:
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
        shown += (c >= ' ' && c <= '~') ? c : '?';
    }
    return shown;
}

std::string UsageErrorText(const std::string& unknown_option) {
    return "tessary: unknown option '" + PrintableText(unknown_option) +
           "'; see 'tessary --help'\n";
}

}  // namespace shell
