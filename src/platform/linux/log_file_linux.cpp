/*
 * Provides the log writer for standard output, which writes each text whole without buffering and
 * returns false once a write fails.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/log_file.h"

namespace platform {

base::LogWriter StandardOutputWriter() {
  return [](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
}

}  // namespace platform
