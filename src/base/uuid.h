#pragma once
// UUIDs: random version 4, parsing of the standard textual forms, canonical lower-case text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  static UUID NewV4();
  // Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in either case, the same in braces, with an
  // "urn:uuid:" prefix, or as 32 hexadecimal digits.
  static Result<UUID> Parse(std::string_view s);
  bool IsNil() const;
  // Canonical 36-character lower-case form.
  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

}  // namespace base
