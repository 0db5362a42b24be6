// SPDX-License-Identifier: GPL-3.0-or-later
// tessary-logo --into: the picture written as C:\LOGO.SYS of a drive C that
// is the folder or disk image given, through the player's own drive layer,
// so that the crash order, the repair of a replacement cut off earlier and
// the refusals (an image an emulator or another program holds, a base under
// an overlay, a read-only file) are the run's, never a second copy of them.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "logo/logo.h"
#include "names.h"
#include "platform/dos_path.h"
#include "platform/exceptions.h"
#include "platform/file_stream.h"

namespace logo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBootPicture = "C:\\LOGO.SYS";

// Every image this process opened closed again, its qemu-nbd ended, however
// the write went.
struct ReleasedDrives {
    ReleasedDrives() = default;
    ReleasedDrives(const ReleasedDrives&) = delete;
    ReleasedDrives& operator=(const ReleasedDrives&) = delete;
    ~ReleasedDrives() { platform::ReleaseDrives(); }
};

}  // namespace

void WriteIntoDrive(const std::string& drive_c, const std::string& bytes) {
    std::error_code error;
    const fs::path root = drive_c.empty() ? fs::path() : fs::absolute(drive_c, error);
    if (root.empty() || error || !fs::exists(root, error)) {
        throw LogoError("cannot write into " + QuotedName(drive_c) +
                        ": no such folder or disk image");
    }
    // Drive C as the player maps it: a folder is a host drive, a file an
    // image the drive layer judges and opens.
    if (::setenv(platform::DriveVariable('C').c_str(), root.c_str(), 1) != 0) {
        throw LogoError("cannot write into " + QuotedName(drive_c) + ": no room for its name");
    }
    const ReleasedDrives released;
    try {
        platform::TFileStream logo(kBootPicture, platform::FileMode::CreateReplacing);
        logo.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        logo.Commit();
    } catch (const platform::Exception& failure) {
        throw LogoError(OneLine(std::string(failure.what())) + " in " + QuotedName(drive_c));
    }
}

}  // namespace logo
