// SPDX-License-Identifier: GPL-3.0-or-later
#include "check/check.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "actions/actions.h"
#include "boot_picture/verdict.h"
#include "platform/disk_image_report.h"
#include "platform/dos_path.h"
#include "platform/exceptions.h"
#include "platform/file_stream.h"
#include "platform/find_file.h"
#include "platform/mci.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "settings/places.h"
#include "settings/rules.h"
#include "settings/settings.h"

namespace check {
namespace {

namespace fs = std::filesystem;

// A folder of thousands of pictures is reported by its first ones.
constexpr std::size_t kMaxNamesListed = 50;

constexpr const char* kBootPicture = settings::kBootPicturePath;
constexpr const char* kWinIni = platform::kUserProfilePath;
// Read by Windows 95 as it boots, never by a run.
constexpr const char* kMsDosSys = "C:\\MSDOS.SYS";

// Appends marked lines to a Report owned by the caller, which must outlive this object. The lines
// keep the order of the calls, so the order of the checks is the order the reader sees.
class Findings {
public:
    explicit Findings(Report* report) : report_(report) {}
    void Ok(std::string text) { Add(Mark::kOk, std::move(text)); }
    void Note(std::string text) { Add(Mark::kNote, std::move(text)); }
    void Problem(std::string text) { Add(Mark::kProblem, std::move(text)); }

private:
    void Add(Mark mark, std::string text) { report_->findings.push_back({mark, std::move(text)}); }
    Report* report_;
};

// Where a DOS path lies on this machine, for the reader: " (/host/path)".
std::string HostText(const std::string& dos_path) {
    // A path that resolves to a host file is answered here; the rest of the function tells apart
    // the two reasons for having none.
    if (const auto host = platform::ResolveDosPath(dos_path)) {
        return " (" + host->string() + ")";
    }
    // No host file: the drive is unmapped, or the file lies inside the disk
    // image the drive is.
    const bool has_letter = dos_path.size() >= 2 && dos_path[1] == ':';
    // Just the drive's root is asked about, so the answer holds even when the file itself is
    // missing: C:\MSDOS.SYS gives C:\, and a path without a letter gives the root of the current
    // drive.
    const std::string root = has_letter ? dos_path.substr(0, 2) + "\\" : "\\";
    // A root that counts as a folder though the path has no host file means that the drive is
    // served from an image.
    return platform::GetFileAttributesA(root.c_str()) == platform::FILE_ATTRIBUTE_DIRECTORY
               ? " (inside the disk image)"
               : " (on a drive that is not mapped)";
}

// What a DOS path names, found the way a run finds it, on a folder drive or
// inside a disk image alike.
fs::file_type TypeOf(const std::string& dos_path) {
    switch (platform::GetFileAttributesA(dos_path.c_str())) {
        case platform::FILE_ATTRIBUTE_DIRECTORY:
            return fs::file_type::directory;
        case platform::FILE_ATTRIBUTE_NORMAL:
            return fs::file_type::regular;
        case platform::INVALID_FILE_ATTRIBUTES:
            return fs::file_type::not_found;
        default:
            return fs::file_type::unknown;  // a device, a FIFO, a socket
    }
}

// A setting as the run reads it: its text, and the number or the message of
// the error box the run would show.
struct Number {
    std::string key;
    std::string text;
    std::optional<std::int32_t> value;
    std::string box;  // "'abc' is not a valid integer value."
};

Number ReadNumberAsARunDoes(const settings::NumberSetting& setting,
                            const std::string& settings_file) {
    Number number;
    number.key = setting.key;
    // The raw text is read apart from the number, so a value that does not convert can still be
    // quoted in the report.
    number.text = settings::ReadSetting(settings::kSettingsSection, setting.key, settings_file);
    try {
        // Either value or box ends up filled: a failed conversion throws before the assignment,
        // and value stays empty.
        number.value = settings::ReadNumber(setting, settings_file);
    } catch (const platform::EConvertError& error) {
        number.box = std::string(error.what()) + ".";  // as the error box shows it
    }
    return number;
}

// The setting as the file has it: "NumPics=3", or "NumPics (empty or missing)".
std::string Setting(const Number& number) {
    // An empty value and a missing key both read as empty text and so get the same wording.
    return number.text.empty() ? number.key + " (empty or missing)"
                               : number.key + "=" + number.text;
}

// The count with the words that go with it: "1 tick", "12 ticks".
std::string Count(std::int64_t count, const char* one, const char* more) {
    return std::to_string(count) + " " + (count == 1 ? one : more);
}

// Drive C as a disk image file, which the drive layer takes for one: what it
// holds, as the run finds it, or why it is refused; and for a format QEMU
// serves, whether the helper and the library that reaching it takes are
// there.
void CheckDiskImage(Findings& out, const std::string& where) {
    const auto report = platform::ReportDiskImage('C');
    // No report at all means the image could not be read, and there is nothing further to say
    // about it.
    if (!report) {
        out.Problem("drive C: " + where + ", a disk image that cannot be read");
        return;
    }
    // A refusal does not end the check: the lines on the helper and the library still follow, so
    // one report names what is missing as well.
    if (report->refusal) {
        out.Problem("drive C: " + where +
                    ", a disk image that cannot be used: " + *report->refusal);
    } else {
        out.Ok("drive C: " + where + ", a disk image with a FAT volume: " + report->contents);
    }
    // Images read without QEMU need neither qemu-nbd nor libnbd, so both lines are left out for
    // them.
    if (!report->through_qemu) {
        return;
    }
    const std::string helper = "drive C: qemu-nbd, which reads and writes this format for Tessary";
    if (report->qemu_nbd) {
        out.Ok(helper + ": " + report->qemu_nbd->string());
    } else {
        out.Problem(helper + ": " + report->qemu_nbd_missing + " (apt install qemu-utils)");
    }
    const std::string library = "drive C: libnbd, through which Tessary speaks to qemu-nbd";
    if (report->libnbd_loads) {
        out.Ok(library + ": loads");
    } else {
        out.Problem(library + ": libnbd.so.0 does not load (apt install libnbd0)");
    }
}

void CheckDriveC(Findings& out) {
    const auto drive_c = settings::DriveC();
    if (!drive_c) {
        out.Problem("drive C: not mapped");
        return;
    }
    // A reference into drive_c, which stays alive to the end of the function. The path may name a
    // folder or an image file.
    const fs::path& folder = drive_c->host_path;
    const std::string where =
        folder.string() + (drive_c->set_by_variable
                               ? " (from " + drive_c->variable + ")"
                               : " (the default; " + drive_c->variable + " is not set)");
    // The overload with an error code does not throw. A path that is not there gives not_found; a
    // status that fails in another way falls to the last branch.
    std::error_code error;
    const fs::file_type type = fs::status(folder, error).type();
    if (type == fs::file_type::directory) {
        out.Ok("drive C: " + where + ", a folder");
    } else if (type == fs::file_type::regular) {
        // A regular file in the place of the drive's folder is taken for a disk image and gets its
        // own checks.
        CheckDiskImage(out, where);
    } else if (type == fs::file_type::not_found) {
        out.Problem("drive C: " + where + " does not exist");
    } else {
        out.Problem("drive C: " + where + " is not a folder");
    }
}

// The settings as the start-up handler reads them, in its order; gives the
// program folder.
std::string CheckSettingsFiles(Findings& out, std::string* settings_file) {
    // A missing WIN.INI is a note and not a problem, because the program folder then takes its
    // default and a run can go on.
    if (TypeOf(kWinIni) == fs::file_type::regular) {
        out.Ok(std::string(kWinIni) + ": found" + HostText(kWinIni));
    } else {
        out.Note(std::string(kWinIni) + ": not found" + HostText(kWinIni) + "; " +
                 settings::kProgramFolderKey + " takes its default");
    }
    const std::string main_dir = settings::ReadMainPath();
    const std::string key = settings::kProgramFolderKey;
    const std::string in_section =
        std::string(" in [") + settings::kProgramFolderSection + "] of WIN.INI";
    if (settings::MainPathIsSet()) {
        out.Ok(key + "=" + main_dir.substr(0, main_dir.size() - 1) + in_section +
               ": the program folder is " + main_dir);
    } else {
        out.Note(key + ": not set" + in_section + ", so the program folder is " + main_dir);
    }
    // A missing program folder is reported but does not stop the function: the settings path is
    // still built from it, and the later checks report what follows from that.
    if (TypeOf(main_dir) == fs::file_type::directory) {
        out.Ok("program folder " + main_dir + ": found" + HostText(main_dir));
    } else {
        out.Problem("program folder " + main_dir + ": missing" + HostText(main_dir));
    }
    *settings_file = settings::SettingsFileIn(main_dir);
    if (TypeOf(*settings_file) == fs::file_type::regular) {
        out.Ok(*settings_file + ": found");
    } else {
        // This is a problem where a missing WIN.INI was a note: without the file the settings read
        // as empty.
        out.Problem(*settings_file +
                    ": not found, so a run reads every setting as empty: no picture, no tune");
    }
    return main_dir;
}

void CheckStartFolder(Findings& out, const std::string& main_dir) {
    std::error_code error;
    std::optional<fs::path> start;
    // The start folder comes from the variable if one is named, else from the working directory.
    // Both branches leave a host path in start, or return when there is none to compare with the
    // program folder.
    if (const auto start_in = settings::NamedStartFolder()) {
        // The caller has made it the current directory, as a run does.
        const std::string where =
            "start folder " + *start_in + " (" + settings::kStartFolderVariable + ")";
        start = platform::ResolveDosPath(*start_in);
        const bool found = TypeOf(*start_in) == fs::file_type::directory;
        // Without a host path the folder is either inside an image, where TypeOf can still find
        // it, or out of reach. Both cases return, as the comparison below needs a path on the
        // host.
        if (!start) {
            if (found) {
                out.Ok(where + ": inside the disk image; pictures and tunes are picked there");
            } else {
                out.Problem(where + ": missing" + HostText(*start_in) + ", so nothing is picked");
            }
            return;
        }
        if (!found) {
            out.Problem(where + ": missing (" + start->string() + "), so nothing is picked");
            return;
        }
        out.Ok(where + ": " + start->string() + "; pictures and tunes are picked here");
    } else {
        // Fails without throwing, for instance when the working directory has been deleted.
        start = fs::current_path(error);
        if (error) {
            out.Problem("start folder: cannot be found (" + error.message() + ")");
            return;
        }
        out.Ok("start folder: " + start->string() + " (the working directory; " +
               settings::kStartFolderVariable + " is not set); pictures and tunes are picked here");
    }
    // A program folder without a host path is not compared. One that does not exist counts as
    // different, because equivalent returns false on an error, so the note appears then too.
    const auto program_folder = platform::ResolveDosPath(main_dir);
    if (program_folder && !fs::equivalent(*start, *program_folder, error)) {
        out.Note("the start folder is not the program folder " + main_dir +
                 ", from which a run opens the tunes it picks here");
    }
}

// The checks the run's Commit makes before it writes (inside a disk image:
// the free space, the whole FAT), with each picture's size; the largest
// first, as every smaller one fits where it does. Says which pictures a run
// could not write, and gives how many it could.
struct SizedPicture {
    // The name is kept for the message; the size is what the room check asks about.
    std::string name;
    std::int64_t size_bytes = 0;
};

std::int64_t CheckRoomForPictures(Findings& out, const std::vector<SizedPicture>& pictures) {
    // An empty list has no largest element, and the iterator from max_element could not be read.
    if (pictures.empty()) {
        return 0;
    }
    const auto largest = std::ranges::max_element(
        pictures,
        [](const SizedPicture& a, const SizedPicture& b) { return a.size_bytes < b.size_bytes; });
    const platform::ReplaceCheck for_largest =
        platform::TFileStream::CheckReplacing(kBootPicture, largest->size_bytes);
    // If the largest picture can be written, the smaller ones can as well, so one check answers
    // for the whole list.
    if (for_largest == platform::ReplaceCheck::kReplaceable) {
        return std::ssize(pictures);
    }
    std::int64_t fitting = 0;
    // The largest does not fit, so each picture is tried by its own size. Those of the largest
    // size reuse the answer already given instead of asking again.
    for (const SizedPicture& picture : pictures) {
        const platform::ReplaceCheck fits =
            picture.size_bytes == largest->size_bytes
                ? for_largest
                : platform::TFileStream::CheckReplacing(kBootPicture, picture.size_bytes);
        if (fits == platform::ReplaceCheck::kReplaceable) {
            ++fitting;
            continue;
        }
        // A lack of room is named as such; any other refusal is put down to the disk image. Either
        // way the picture is left out of the count.
        out.Problem("picture " + picture.name + ": " +
                    (fits == platform::ReplaceCheck::kNoRoom
                         ? "larger than the free space of the disk image"
                         : std::string("the disk image will not take it (why is said on "
                                       "standard error)")) +
                    "; a run that picks it shows \"Stream write error.\"");
    }
    return fitting;
}

// The picture step of a run: its findings, and whether it replaces LOGO.SYS
// whatever it picks (true) or for no pick at all (false); nothing when it
// depends on the pick.
std::optional<bool> CheckPictures(Findings& out, const Number& num_pics) {
    // The names stop at kMaxNamesListed but count covers the matches beyond them, so limits and
    // totals below use count and the loop uses names.
    const actions::Matches matches =
        actions::ListMatches(settings::kPicturePattern, kMaxNamesListed);
    // The first test guards the second: a setting that did not convert has no number to look at,
    // and the step then counts as not running.
    const bool step_runs = num_pics.value && settings::StepRuns(*num_pics.value);
    // How many matches, from the first on, a run could choose; zero when the step does not run,
    // which makes every listed picture unpicked below.
    const std::int64_t pickable =
        step_runs ? actions::PickableMatches(*num_pics.value, matches.count) : 0;
    if (!num_pics.value) {
        out.Problem(Setting(num_pics) + ": a run shows \"" + num_pics.box +
                    "\" and stops there: no picture, no tune, and the window stays until "
                    "closed");
    } else if (!step_runs) {
        out.Problem(Setting(num_pics) + ": 0, so the boot picture is left alone");
    } else {
        out.Ok(Setting(num_pics) + ": a run picks " +
               (*num_pics.value > 1 ? "among the first " + std::to_string(*num_pics.value)
                                    : std::string("the first")) +
               " of the pictures");
    }
    // Counts the pickable pictures that opened, proper or not, as a run does not ask for a proper
    // picture before it writes. Their sizes are gathered for the room check at the end.
    std::int64_t pickable_open = 0;
    std::vector<SizedPicture> pickable_sizes;
    for (std::size_t i = 0; i < matches.names.size(); ++i) {
        const std::string& name = matches.names[i];
        // Matches are taken in listing order: with 3 pickable, indexes 0 to 2 can be picked and
        // index 3 cannot.
        const bool picked = static_cast<std::int64_t>(i) < pickable;
        // Opened and read the way the picture step opens it, so a picture
        // inside a disk image is judged as well as one in a folder.
        std::string open_error;
        boot_picture::BootPictureVerdict verdict;
        std::int64_t size_bytes = 0;
        try {
            platform::TFileStream source(name, platform::FileMode::OpenReadExclusive);
            size_bytes = source.Size();
            // Reads no more than the judge's head and no more than the file holds, so a short file
            // is not read past its end.
            std::string head(static_cast<std::size_t>(std::min<std::int64_t>(
                                 size_bytes, boot_picture::kBootPictureHeadBytes)),
                             '\0');
            source.ReadBuffer(head.data(), std::ssize(head));
            // The real size goes with the head, so truncation is found without reading the pixels.
            verdict = boot_picture::JudgeBootPicture(head, static_cast<std::uint64_t>(size_bytes));
        } catch (const platform::EFOpenError& error) {
            // A failed open is kept apart from the verdict, since a run stops there with this
            // message. A failure while reading becomes a problem of the verdict instead.
            open_error = std::string(error.what()) + ".";
        } catch (const platform::EStreamError& error) {
            verdict.problems.emplace_back("cannot be read", std::string(": ") + error.what());
        }
        std::string text = "picture " + name + ": ";
        if (!open_error.empty()) {
            text += "a run that picks it shows \"" + open_error + "\"";
        } else {
            text += boot_picture::DescribeBootPictureVerdict(verdict);
            pickable_open += picked ? 1 : 0;
            if (picked) {
                pickable_sizes.push_back({name, size_bytes});
            }
        }
        // Added only when the step runs: with the step off, no picture is ever picked and the line
        // on NumPics has said so.
        if (step_runs && !picked) {
            text += "; never picked with " + Setting(num_pics);
        }
        // A fault is a problem even in a picture that is never picked; a proper picture out of
        // reach is just a note.
        if (!open_error.empty() || !verdict.proper()) {
            out.Problem(text);
        } else if (step_runs && !picked) {
            out.Note(text);
        } else {
            out.Ok(text);
        }
    }
    // With 120 matches and 50 names listed, this line accounts for the other 70.
    if (matches.count > static_cast<std::int64_t>(matches.names.size())) {
        out.Note("and " +
                 Count(matches.count - std::ssize(matches.names), "more picture matches ",
                       "more pictures match ") +
                 settings::kPicturePattern);
    }
    if (matches.count == 0) {
        const std::string none = std::string("pictures: nothing in the start folder matches ") +
                                 settings::kPicturePattern;
        if (step_runs) {
            // No match leaves the run with an empty file name, which is why the quoted message has
            // nothing between "file" and the full stop.
            out.Problem(none + "; a run shows \"Cannot open file .\"");
        } else {
            out.Note(none);
        }
    } else if (step_runs && *num_pics.value > matches.count && matches.count > 1) {
        // A single picture is left out by the condition, as there would be no others to compare it
        // with.
        out.Note(Setting(num_pics) + " with " + Count(matches.count, "picture", "pictures") +
                 ": the last one is picked more often than the others");
    }

    const std::string logo_text = std::string(kBootPicture) + HostText(kBootPicture) + ": ";
    // A replacement that was cut short is noted on its own line, before the line that says whether
    // the file can be replaced now.
    if (const auto interrupted = platform::TFileStream::InterruptedReplacement(kBootPicture)) {
        out.Note(logo_text + *interrupted);
    }
    // No size is given here, so this asks whether the file can be replaced at all;
    // CheckRoomForPictures asks again with real sizes.
    const platform::ReplaceCheck logo = platform::TFileStream::CheckReplacing(kBootPicture);
    // The error box is quoted only if the step runs, since otherwise the run never tries to create
    // the file.
    const std::string refused =
        step_runs ? "; a run shows \"Cannot create file " + std::string(kBootPicture) + ".\"" : "";
    switch (logo) {
        case platform::ReplaceCheck::kReplaceable:
            out.Ok(logo_text + "can be replaced");
            break;
        case platform::ReplaceCheck::kNoHostFile:
            out.Problem(logo_text + "names no file that can be written" + refused);
            break;
        case platform::ReplaceCheck::kFolderMissing:
            out.Problem(logo_text + "its folder is missing" + refused);
            break;
        case platform::ReplaceCheck::kNotARegularFile:
            out.Problem(logo_text + "not a regular file" + refused);
            break;
        case platform::ReplaceCheck::kReadOnly:
            out.Problem(logo_text + "read-only" + refused);
            break;
        case platform::ReplaceCheck::kNotWritable:
            out.Problem(logo_text + "cannot be opened for writing" + refused);
            break;
        case platform::ReplaceCheck::kLocked:
            out.Problem(logo_text + "locked by another program" + refused);
            break;
        case platform::ReplaceCheck::kFolderNotWritable:
            out.Problem(logo_text + "no new file can be made in its folder" + refused);
            break;
        case platform::ReplaceCheck::kFolderFull:
            out.Problem(logo_text + "its folder in the disk image is full and cannot grow" +
                        refused);
            break;
        case platform::ReplaceCheck::kNoRoom:
            // Lack of room shows up while writing and not while creating the file, so this case
            // quotes a different error box from the others.
            out.Problem(logo_text + "the disk image has no room for the picture" +
                        (step_runs ? "; a run shows \"Stream write error.\"" : ""));
            break;
        case platform::ReplaceCheck::kImageRefuses:
            out.Problem(logo_text +
                        "the disk image will not take it now (why is said on "
                        "standard error)" +
                        refused);
            break;
    }
    const bool replaceable = logo == platform::ReplaceCheck::kReplaceable;
    // Certain failure: the step is off, the target cannot be replaced, or no pickable picture
    // opened. The caller tells the first case from the others by looking at NumPics again.
    if (!step_runs || !replaceable || pickable_open == 0) {
        return false;
    }
    const std::int64_t fitting = CheckRoomForPictures(out, pickable_sizes);
    // Pictures opened but none can be written, so no pick can succeed.
    if (fitting == 0) {
        return false;
    }
    // Some of them fit and some do not, so the result hangs on which one the run picks.
    if (fitting < pickable_open) {
        return std::nullopt;  // up to the pick
    }
    // Pictures past the listed ones are taken to open like the rest.
    if (pickable_open < std::min<std::int64_t>(pickable, std::ssize(matches.names))) {
        return std::nullopt;
    }
    return true;
}

void CheckTunes(Findings& out, const Number& num_midis, const std::string& main_dir,
                bool step_reached) {
    const actions::Matches matches = actions::ListMatches(settings::kTunePattern, kMaxNamesListed);
    // A tune step that is never reached counts as not running, so no tune is then marked as out of
    // NumMidis's range.
    const bool step_runs = step_reached && num_midis.value && settings::StepRuns(*num_midis.value);
    const std::int64_t pickable =
        step_runs ? actions::PickableMatches(*num_midis.value, matches.count) : 0;
    // This test comes first: when a run stops earlier, a bad NumMidis would never raise its error
    // box, so reporting it as a problem would be wrong.
    if (!step_reached) {
        out.Note(num_midis.key + ": not read, as a run stops before the tune");
    } else if (!num_midis.value) {
        out.Problem(Setting(num_midis) + ": a run shows \"" + num_midis.box +
                    "\" after the picture: no tune, and the window stays until closed");
    } else if (!settings::StepRuns(*num_midis.value)) {
        out.Note(Setting(num_midis) + ": 0, so no tune is played");
    } else {
        out.Ok(Setting(num_midis) + ": a run picks " +
               (*num_midis.value > 1 ? "among the first " + std::to_string(*num_midis.value)
                                     : std::string("the first")) +
               " of the tunes");
    }
    for (std::size_t i = 0; i < matches.names.size(); ++i) {
        const std::string& name = matches.names[i];
        const bool picked = static_cast<std::int64_t>(i) < pickable;
        // Stays empty when the step does not run, so the listed tunes are then judged by their
        // contents alone.
        const std::string never =
            step_runs && !picked ? "; never picked with " + Setting(num_midis) : "";
        // The name was listed in the start folder, but the tune is looked for in main_dir, because
        // that is where a run opens it. A tune in one folder and not the other is thus reported as
        // not found.
        const actions::TuneCheck tune = actions::CheckTune(main_dir, name);
        switch (tune) {
            case actions::TuneCheck::kPlayable:
            case actions::TuneCheck::kPlayableRiff: {
                const std::string kind = tune == actions::TuneCheck::kPlayable
                                             ? "a Standard MIDI File"
                                             : "a RIFF MIDI file, played from its data chunk";
                // A playable tune beyond the reach of NumMidis is lowered to a note. The failures
                // below stay problems even for a tune that is never picked.
                if (never.empty()) {
                    out.Ok("tune " + name + ": " + kind);
                } else {
                    out.Note("tune " + name + ": " + kind + never);
                }
                break;
            }
            case actions::TuneCheck::kNotAStandardMidiFile:
                out.Problem("tune " + name + ": " + main_dir + name +
                            " is not a Standard MIDI File" + never);
                break;
            case actions::TuneCheck::kNotFound:
                out.Problem("tune " + name + ": not found as " + main_dir + name +
                            ", where a run opens it" + never);
                break;
            case actions::TuneCheck::kUnsafeName:
                out.Problem("tune " + name +
                            ": its name holds a double quote or a control character, so it is "
                            "never played" +
                            never);
                break;
        }
    }
    if (matches.count > static_cast<std::int64_t>(matches.names.size())) {
        out.Note("and " +
                 Count(matches.count - std::ssize(matches.names), "more tune matches ",
                       "more tunes match ") +
                 settings::kTunePattern);
    }
    if (matches.count == 0) {
        // Unlike a lack of pictures, a lack of tunes is no problem, whatever NumMidis says.
        out.Note(std::string("tunes: nothing in the start folder matches ") +
                 settings::kTunePattern);
    }
}

void CheckSound(Findings& out) {
    // The SoundFont and the audio output are checked apart, so a fault in one does not hide the
    // state of the other.
    const platform::SoundFontCheck soundfont = platform::CheckSequencerSoundFont();
    const std::string text = "SoundFont " + soundfont.path + ": ";
    switch (soundfont.result) {
        case platform::SoundFontCheck::Result::kLoads:
            out.Ok(text + "loads");
            break;
        case platform::SoundFontCheck::Result::kMissing:
            out.Problem(text + "missing; set TESSARY_SOUNDFONT or install fluid-soundfont-gm");
            break;
        case platform::SoundFontCheck::Result::kNotASoundFont:
            out.Problem(text + "not a whole SoundFont");
            break;
        case platform::SoundFontCheck::Result::kNoFluidSynth:
            out.Problem(text + "not tried: FluidSynth is not installed");
            break;
        case platform::SoundFontCheck::Result::kDoesNotLoad:
            out.Problem(text + "FluidSynth does not load it");
            break;
    }

    const platform::AudioOutputCheck output = platform::CheckSequencerAudioOutput();
    // Without the library no driver can be tried, so there are no trials to go through.
    if (!output.fluidsynth_found) {
        out.Problem("audio: FluidSynth (libfluidsynth) is not installed, so no tune plays");
        return;
    }
    // Collects the drivers that failed before one was found, with their reasons. It ends up in
    // brackets after the driver that opens, or in the final problem if none does.
    std::string passed_over;
    for (const platform::AudioDriverTrial& trial : output.trials) {
        if (trial.opened) {
            out.Ok("audio driver " + trial.driver + ": opens" +
                   (passed_over.empty() ? "" : " (passed over: " + passed_over + ")"));
            return;
        }
        // A driver that was chosen settles the question even though it was not opened, so this
        // must come before it is added to those passed over.
        if (trial.chosen) {
            // Chosen but not opened here: opening it would make its file.
            out.Ok("audio driver " + trial.driver + ": " + trial.why_not);
            return;
        }
        passed_over += (passed_over.empty() ? "" : "; ") + trial.driver + ": " + trial.why_not;
    }
    // Reached when the trials ran out with no driver opened or chosen, so passed_over then holds
    // the reason for each one.
    out.Problem("audio driver: none opens, so no tune plays (" + passed_over + ")");
}

// How long a run lasts: NumSeconds as the tick handler takes it.
void CheckRunLength(Findings& out, const Number& num_seconds, bool reached) {
    // Tested before the value, so a NumSeconds that a run never reads is not reported as faulty.
    if (!reached) {
        out.Note(num_seconds.key +
                 ": not read, as a run stops before it; its window stays until closed");
        return;
    }
    if (!num_seconds.value) {
        out.Problem(Setting(num_seconds) + ": a run shows \"" + num_seconds.box +
                    "\" and its window stays until closed");
        return;
    }
    // The tick at which the run ends, after the rule for values out of range has been applied.
    const std::int32_t ending_tick = settings::EndingTick(*num_seconds.value);
    const std::string text = Setting(num_seconds) + ": a run ends after " +
                             Count(ending_tick, "tick", "ticks") + " of one second";
    // An unchanged number means the setting is taken at its word, so NumSeconds=12 gives "12
    // ticks" and an ok. A changed one is a note that explains the limit.
    if (ending_tick == *num_seconds.value) {
        out.Ok(text);
        return;
    }
    const std::string cap = std::to_string(settings::kTickCap);
    out.Note(text + " (0, a negative number or one above " + cap + " means " + cap + ")");
}

void CheckMsDosSys(Findings& out) {
    const std::string name = std::string(kMsDosSys) + HostText(kMsDosSys);
    // No such file means neither setting can be in force, so this is an ok and the two reads are
    // skipped.
    if (TypeOf(kMsDosSys) != fs::file_type::regular) {
        out.Ok(name + ": not found, so nothing there hides the boot picture");
        return;
    }
    // Windows 95 reads these two at boot: Logo=0 leaves the picture out,
    // BootGUI=0 stops at the command prompt before the picture would show.
    const bool no_logo = settings::ReadSetting("Options", "Logo", kMsDosSys) == "0";
    const bool no_gui = settings::ReadSetting("Options", "BootGUI", kMsDosSys) == "0";
    if (no_logo) {
        // The two settings are tested apart, so a file with both gets a line for each.
        out.Problem(name + ": [Options] Logo=0 hides the boot picture");
    }
    if (no_gui) {
        out.Problem(name +
                    ": [Options] BootGUI=0 starts the command prompt, without the boot "
                    "picture");
    }
    if (!no_logo && !no_gui) {
        out.Ok(name + ": does not hide the boot picture");
    }
}

// A command as a shell would take it back: each word that holds anything
// but letters, digits and a few safe marks in single quotes.
std::string ShellWords(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        // An empty word is not plain, or it would vanish from the text; it is shown as two single
        // quotes instead. The test for '\0' is needed because strchr also finds the terminator of
        // its string.
        const bool plain = !word.empty() && std::ranges::all_of(word, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   (c != '\0' && std::strchr("_-+=.,:/@%", c) != nullptr);
        });
        std::string quoted;
        for (const char c : word) {
            // A single quote cannot stand inside single quotes, so each one closes the quoting,
            // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        // A plain word goes in unquoted, and the quoted form built above is then not used.
        text += (text.empty() ? "" : " ") + (plain ? word : "'" + quoted + "'");
    }
    return text;
}

// The command after "--": where a run finds it, through the same search.
void CheckCommand(Findings& out, const std::vector<std::string>& command) {
    // Without a command the report has no line about one.
    if (command.empty()) {
        return;
    }
    const std::string shown = "command: " + ShellWords(command);
    const platform::ProgramSearch search = platform::FindProgram(command.front());
    // An error of zero means the program was found and can be run; otherwise the number is an
    // errno value, put into words below.
    if (search.error == 0) {
        out.Ok(shown + ", found at " + search.path.string() +
               "; a run starts it once the boot picture step is over");
        return;
    }
    // A name with a slash is a path of its own and is not searched for on PATH, so the message
    // must not speak of PATH then.
    const bool searched = command.front().find('/') == std::string::npos;
    // ENOENT means nothing was found. Other errors, such as a missing permission to execute, are
    // told as a file that is there but cannot be run.
    const std::string why =
        search.error == ENOENT
            ? std::string(searched ? "not found on PATH" : "not found")
            : std::string("found but cannot be run (") + std::strerror(search.error) + ")";
    out.Problem(shown + ", " + why + "; a run says so on stderr and goes on without it");
}

}  // namespace

// Must come before the first look at a drive, as the checks ask about replacing files and a check
// should leave a disk image as it is. CheckRun calls it first for that reason.
void LookWithoutChanging() {
    platform::LeaveImagesAsTheyAre();
}

Report CheckRun(const std::vector<std::string>& command_to_start) {
    LookWithoutChanging();
    Report report;
    // The checks write into report through out; report is returned at the end, after the last of
    // them.
    Findings out(&report);
    CheckDriveC(out);
    std::string settings_file;
    // The folder and the settings path found here feed the later checks, so this must run before
    // the settings are read.
    const std::string main_dir = CheckSettingsFiles(out, &settings_file);
    CheckStartFolder(out, main_dir);

    // The start-up handler's order: NumPics, the picture, NumMidis, the tune,
    // NumSeconds; an error box ends the handler where it is raised.
    const Number num_pics = ReadNumberAsARunDoes(settings::kNumPics, settings_file);
    // Three answers: true if whatever is picked replaces the picture, false if nothing does, and
    // empty if it depends on the pick.
    const std::optional<bool> changes = CheckPictures(out, num_pics);
    // An answer that depends on the pick counts as no change here, so ExitStatus gives 1 for it.
    report.changes_boot_picture = changes.value_or(false);
    // A failure of the picture step is certain only when no pick can succeed;
    // the tune step is reached unless it is.
    const bool picture_step_fails =
        num_pics.value && settings::StepRuns(*num_pics.value) && changes.has_value() && !*changes;
    // With NumPics=0 the step is skipped and does not fail, so the tune is still reached although
    // the picture does not change. A NumPics that does not convert stops the run before the tune.
    const bool tune_step_reached = num_pics.value.has_value() && !picture_step_fails;
    // Read even when the step is not reached, because CheckTunes needs the key for its note.
    const Number num_midis = ReadNumberAsARunDoes(settings::kNumMidis, settings_file);
    CheckTunes(out, num_midis, main_dir, tune_step_reached);
    CheckSound(out);

    // A NumMidis that does not convert stops the run with an error box, so NumSeconds is never
    // read. Faults in the tunes themselves do not count here.
    const bool seconds_reached = tune_step_reached && num_midis.value.has_value();
    CheckRunLength(out, ReadNumberAsARunDoes(settings::kNumSeconds, settings_file),
                   seconds_reached);

    CheckMsDosSys(out);
    CheckCommand(out, command_to_start);
    if (report.changes_boot_picture) {
        // The verdict comes last and agrees with the flag: ok goes with true, and the other two
        // wordings go with false.
        out.Ok("verdict: a run changes the boot picture");
    } else if (changes.has_value()) {
        out.Problem("verdict: a run does not change the boot picture");
    } else {
        out.Problem(
            "verdict: a run changes the boot picture only when it picks a picture that "
            "opens");
    }
    return report;
}

std::string FormatReport(const Report& report) {
    // Gives one line for each finding, in the order they were added. The marks are padded to eight
    // characters so that the texts line up.
    std::string text;
    for (const Finding& finding : report.findings) {
        switch (finding.mark) {
            case Mark::kOk:
                text += "ok      ";
                break;
            case Mark::kNote:
                text += "note    ";
                break;
            case Mark::kProblem:
                text += "PROBLEM ";
                break;
        }
        for (const char c : finding.text) {
            // Without the cast, bytes from 0x80 up could be negative as char and pass for control
            // characters, which would turn the letters of a UTF-8 name into question marks.
            const auto byte = static_cast<unsigned char>(c);
            // Names come from the disk and may hold line breaks or escape characters. A question
            // mark in their place keeps each finding on one line and stops a name from steering
            // the terminal.
            text += byte < 0x20 || byte == 0x7F ? '?' : c;
        }
        text += '\n';
    }
    return text;
}

// Follows the verdict and not the marks: a report with problems in it still gives 0 if a run
// changes the boot picture whatever it picks.
int ExitStatus(const Report& report) {
    return report.changes_boot_picture ? 0 : 1;
}

}  // namespace check
