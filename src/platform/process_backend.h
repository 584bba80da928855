#pragma once
// What the portable process code asks of each system's backend (linux/, windows/).
#include <string>

#include "base/error.h"

namespace platform {

// A file for a child's output that it cannot block on, open as a descriptor a child can be
// given; what describes the failure names what.
base::Result<int> OpenCaptureFile(const std::string& what);
// Everything written to the capture file from its start; closes it.
std::string ReadAndCloseCaptureFile(int fd);
// Closes the capture file unread.
void CloseCaptureFile(int fd);

}  // namespace platform
