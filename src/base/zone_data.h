#pragma once
// The time zone database must be readable before the first zone is looked up: the system's own
// where it has one, the data the build carries where it has none.
#include <string_view>

namespace base {

// One file of the IANA rules where the build carries them; the build generates their list.
struct EmbeddedZoneFile {
  const char* name;
  std::string_view text;
};

// Idempotent and cheap after the first call; any thread may call it. Failures are left to the
// first lookup, which then reports the database as missing.
void PrepareZoneData();

}  // namespace base
