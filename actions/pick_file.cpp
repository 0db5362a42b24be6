// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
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

Matches ListMatches(const std::string& pattern, std::size_t max_names) {
    Matches matches;
    platform::WIN32_FIND_DATAA find_data;
    const Listing listing(platform::FindFirstFileA(pattern.c_str(), &find_data));
    if (!listing) {
        return matches;
    }
    do {
        if (matches.names.size() < max_names) {
            matches.names.emplace_back(find_data.cFileName);
        }
        ++matches.count;
    } while (platform::FindNextFileA(listing.get(), &find_data));
    return matches;
}

std::int64_t PickableMatches(std::int32_t count, std::int64_t matches) {
    return std::min<std::int64_t>(count > 0 ? count : 1, matches);
}

std::string PickFile(const std::string& pattern, std::int32_t count) {
    const std::int64_t k = count > 0 ? platform::Random(count) : 0;
    return PickFileAt(pattern, k);
}

}  // namespace actions
