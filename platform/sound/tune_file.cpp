// SPDX-License-Identifier: GPL-3.0-or-later
#include "tune_file.h"

#include "drive.h"
#include "platform/exceptions.h"

namespace platform {

// Writes `*error` only on failure, so the caller should read it only when the result is empty.
std::optional<TuneFile> ReadMidiFile(drives::ReadableFile& file, MCIERROR* error) {
    try {
        const std::int64_t size_bytes = file.Size();
        // The limit is checked before the buffer is allocated, so an absurd size costs no memory.
        // A file of exactly the limit is accepted.
        if (size_bytes < 0 || static_cast<std::uint64_t>(size_bytes) > kMaxMidiFileSizeBytes) {
            *error = MCIERR_INVALID_FILE;
            return std::nullopt;
        }
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_bytes));
        // A file that shrank since Size() makes this read throw, which the outer handler reports
        // as not found.
        file.ReadAt(0, bytes.data(), size_bytes);
        // One byte more than the size says, to see a file that grew meanwhile.
        std::uint8_t beyond = 0;
        bool grew = true;
        // Here the failed read is the good outcome. It is caught on the spot, since the outer
        // handler would turn it into an error.
        try {
            file.ReadAt(size_bytes, &beyond, 1);
        } catch (const EReadError&) {
            grew = false;
        }
        const auto contents = grew ? std::nullopt : FindStandardMidiFile(bytes);
        if (!contents) {
            *error = MCIERR_INVALID_FILE;
            return std::nullopt;
        }
        TuneFile tune{contents->kind, {}};
        if (contents->kind == MidiFileKind::kStandard) {
            // Moves the buffer, so `contents` must not be used for its bytes afterwards.
            tune.smf = std::move(bytes);
        } else {
            // Copies only the MIDI part and drops the wrapping around it.
            tune.smf.assign(contents->smf.begin(), contents->smf.end());
        }
        return tune;
    } catch (const EReadError&) {
        *error = MCIERR_FILE_NOT_FOUND;
        return std::nullopt;
    }
}

std::optional<TuneFile> ReadTune(std::string_view dos_path, MCIERROR* error) {
    const auto path = drives::ResolveDrivePath(dos_path);
    if (!path) {
        *error = MCIERR_FILE_NOT_FOUND;
        return std::nullopt;
    }
    // Preset to the commoner failure, so only kNotRegular changes the reported code.
    drives::OpenFailure failure = drives::OpenFailure::kNotFound;
    const auto file =
        path->drive->OpenRead(path->components, drives::ReadSharing::kShared, &failure);
    if (!file) {
        *error = failure == drives::OpenFailure::kNotRegular ? MCIERR_INVALID_FILE
                                                             : MCIERR_FILE_NOT_FOUND;
        return std::nullopt;
    }
    return ReadMidiFile(*file, error);
}

}  // namespace platform
