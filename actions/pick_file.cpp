#include <cstdint>
#include <memory>
#include <string>

#include "actions/actions.h"
#include "platform/find_file.h"
#include "platform/random.h"

namespace actions {
namespace {

struct ListingCloser {
    void operator()(platform::FindContext* handle) const { platform::FindClose(handle); }
};
using Listing = std::unique_ptr<platform::FindContext, ListingCloser>;

}  // namespace

std::string PickFileAt(const std::string& pattern, std::int64_t k) {
    if (k < 0) {
        return {};  // no position to stop at: the walk remembers nothing
    }
    platform::WIN32_FIND_DATAA find_data;
    const Listing listing(platform::FindFirstFileA(pattern.c_str(), &find_data));
    if (!listing) {
        return {};
    }
    std::string chosen;
    for (std::int64_t position = 0;; ++position) {
        chosen = find_data.cFileName;
        if (position == k || !platform::FindNextFileA(listing.get(), &find_data)) {
            return chosen;
        }
    }
}

std::string PickFile(const std::string& pattern, std::int32_t count) {
    const std::int64_t k = count > 0 ? platform::Random(count) : 0;
    return PickFileAt(pattern, k);
}

}  // namespace actions
