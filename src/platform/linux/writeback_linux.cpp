#include <fcntl.h>

#include "platform/writeback.h"

namespace platform {

void StartWriteback(int fd, int64_t offset, int64_t length) {
  // Failure only means the final fsync does the work.
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

}  // namespace platform
