// SPDX-License-Identifier: GPL-3.0-or-later
// Text-to-integer conversion with the rules of the Windows runtime the
// settings files were written for.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// Skips leading blanks (spaces only), then accepts either an optional '+' or '-' followed by
// decimal digits, or '$' followed by hexadecimal digits (either case); nothing
// may follow the digits. Decimal values must lie in -2147483647..2147483647
// (-2147483648 is refused, as the original runtime refuses it); a '$' value may
// use all 32 bits, so "$FFFFFFFF" is -1.
// Throws EConvertError("'<text>' is not a valid integer value") otherwise.
std::int32_t StrToInt(std::string_view text);

}  // namespace platform
