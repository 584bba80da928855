#pragma once
// The message conventions: %q quoting and the short duration texts (5s, 2m5s, 1h0m30s, 1.5s, 250ms),
// and the small text helpers they rest on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when it is not one. Overlong
// forms, surrogates and code points past U+10FFFF are not well-formed; cp gets the code point.
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp);

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string TrimSpace(std::string_view s);

// A text in double quotes with backslash escapes for quotes, backslashes and control characters;
// invalid UTF-8 bytes are written as \xNN.
std::string Quote(std::string_view s);

// The short duration form: "0s", "250ms", "1.5s", "2m5s", "1h0m30s", "-5s", "1µs", "3ns".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses texts such as "300ms", "-1.5h", "2h45m", "2s" (units ns, us, µs, ms, s, m, h).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace base
