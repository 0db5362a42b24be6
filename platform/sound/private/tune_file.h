// SPDX-License-Identifier: GPL-3.0-or-later
// A tune file read whole through its drive (a host folder or a disk image),
// checked, and kept as the Standard MIDI File the player is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "midi_file.h"
#include "platform/mci.h"

namespace platform {

namespace drives {
class ReadableFile;
}

struct TuneFile {
    MidiFileKind kind = MidiFileKind::kStandard;
    std::vector<std::uint8_t> smf;  // a whole Standard MIDI File
};

// The tune in `file`: MCIERR_FILE_NOT_FOUND in `error` when it cannot be
// read, MCIERR_INVALID_FILE when it is larger than kMaxMidiFileSizeBytes,
// grows while read or holds no tune (FindStandardMidiFile).
std::optional<TuneFile> ReadMidiFile(drives::ReadableFile& file, MCIERROR* error);

// The same for the file at `dos_path`; a folder or a missing file is
// MCIERR_FILE_NOT_FOUND, a device or a FIFO MCIERR_INVALID_FILE.
std::optional<TuneFile> ReadTune(std::string_view dos_path, MCIERROR* error);

}  // namespace platform
