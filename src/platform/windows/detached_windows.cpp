/*
 * Finds the program through LookPath and starts it without waiting; closing the handle leaves the
 * child running but gives up its exit status.
 */
#include "platform/detached.h"
#include "platform/process.h"
#include "platform/windows/process_start.h"

namespace platform {

base::Status StartDetached(const std::string& bin, const std::vector<std::string>& args) {
  auto path = LookPath(bin);
  if (!path) return path.error();
  auto h = windows::StartProcess(*path, *path, args, {}, true);
  if (!h) return h.error();
  CloseHandle(*h);
  return base::Ok();
}

}  // namespace platform
