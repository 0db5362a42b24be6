// SPDX-License-Identifier: GPL-3.0-or-later
// 8.3 short names as Windows 95 makes them for long file names, for the host
// folders, which keep no short names of their own.
//
// A name that is already a valid 8.3 name (at most 8 characters, at most one
// dot followed by at most 3, only characters a short name may hold) is its
// own short name, in upper case. Any other name gets a basis: upper case,
// spaces and leading dots dropped, every dot but the last one dropped, a
// character a short name cannot hold (+ , ; = [ ] and everything a long name
// on Windows could not hold either) made '_', the part before the last dot
// cut to 6 characters and the extension to 3; then the numeric tail "~1",
// or the smallest "~N" that no name of the folder has taken yet, the basis
// cut further so that the whole stays within 8 characters.
//
// Where this differs from Windows 95: host names are UTF-8 and carry no OEM
// code page, so every byte above 127 becomes '_' (Windows 95 would keep the
// letters its code page has); tails are handed out in the host's listing
// order, where Windows 95 hands them out in the order the files were made.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace fat {

bool IsValidShortName(std::string_view name);

// Hands out short names for the long names of one folder, in listing order.
class ShortNameGenerator {
public:
    // `taken`: short names the folder already holds that could clash with a
    // numeric tail (those with a '~'), in upper case.
    explicit ShortNameGenerator(std::set<std::string> taken) : taken_(std::move(taken)) {}

    // The short name of a name that is no valid 8.3 name itself.
    std::string Next(std::string_view long_name);

private:
    std::set<std::string> taken_;
};

}  // namespace fat
