#pragma once
// Where the agent's log lines go: its log file and standard output.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace platform {

// Past maxBytes the file moves to "<path>.1" (replacing the one before) and a fresh one starts,
// so an agent that logs through a long outage never fills the disk. 0: never moved.
inline constexpr int64_t kLogFileMaxBytes = int64_t(16) << 20;
inline std::string OlderLogFile(const std::string& path) { return path + ".1"; }

// A writer that appends to the log file at path, created 0600; the open's error when it cannot
// be opened.
base::Result<base::LogWriter> LogFileWriter(const std::string& path, int64_t maxBytes = kLogFileMaxBytes);

// A writer to standard output, unbuffered, so that each line is out before the call returns.
base::LogWriter StandardOutputWriter();

}  // namespace platform
