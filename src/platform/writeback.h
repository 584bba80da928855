#pragma once
// Early write-back of file data, so that the flush after a large download has little left to do.
#include <cstdint>

namespace platform {

// Asks the system to start writing [offset, offset+length) of fd to disk and returns without
// waiting for the disk. A hint: does nothing where the system has no such call.
void StartWriteback(int fd, int64_t offset, int64_t length);

}  // namespace platform
