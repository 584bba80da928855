// The local zone on Windows comes from Windows' own zone name through the table the build
// carries: its offsets must be those Windows itself applies, in winter and in summer. ctest also
// runs this with TZ set to a zone with daylight saving, from which Wine picks its Windows zone.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/time.h"

namespace {

using namespace std::chrono;

seconds windowsOffset(sys_seconds t) {
  auto toFileTime = [](const SYSTEMTIME& st) {
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return (int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  };
  // FILETIME counts 100 ns from 1601.
  int64_t ticks = (t.time_since_epoch().count() + 11644473600LL) * 10000000LL;
  FILETIME utcFt{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  FileTimeToSystemTime(&utcFt, &utc);
  SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  return seconds((toFileTime(local) - toFileTime(utc)) / 10000000LL);
}

TEST(WindowsZone, LocalOffsetsAreWindowsOwn) {
  for (auto day : {2025y / January / 15, 2025y / July / 15}) {
    sys_seconds t = sys_days(day) + 12h;
    EXPECT_EQ(base::Time::Local(t).Offset(), windowsOffset(t)) << base::FormatRFC3339(base::Time::Utc(t));
  }
}

}  // namespace
