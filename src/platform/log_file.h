#pragma once
// Where the agent's log lines go: its log file and standard output.
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace platform {

// A writer that appends to the log file at path, created 0600; the open's error when it cannot
// be opened.
base::Result<base::LogWriter> LogFileWriter(const std::string& path);

// A writer to standard output, unbuffered, so that each line is out before the call returns.
base::LogWriter StandardOutputWriter();

}  // namespace platform
