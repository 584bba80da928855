/*
 * Supplies a log writer that sends text to standard output, looked up afresh on each call.
 */
#include <algorithm>

#include "platform/log_file.h"
#include "platform/windows/wide.h"

namespace platform {

base::LogWriter StandardOutputWriter() {
  return [](std::string_view s) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    while (!s.empty()) {
      DWORD n = 0;
      // Capped at 1 GiB because WriteFile takes a DWORD count; zero progress fails rather than
      // looping forever.
      if (!WriteFile(out, s.data(), static_cast<DWORD>(std::min<size_t>(s.size(), 1u << 30)), &n, nullptr) || n == 0) {
        return false;
      }
      s.remove_prefix(n);
    }
    return true;
  };
}

}  // namespace platform
