#include "actions/actions.h"
#include "platform/dos_path.h"
#include "settings/places.h"

namespace actions {

bool EnterStartFolder() {
    const auto named = settings::NamedStartFolder();
    if (!named) {
        platform::ForgetCurrentDirectory();
        return true;
    }
    return platform::SetCurrentDirectoryA(named->c_str());
}

}  // namespace actions
