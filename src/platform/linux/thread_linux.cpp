/*
 * Names the calling thread, cut to the kernel's limit of 15 bytes.
 */
#include <sys/prctl.h>

#include "platform/thread.h"

namespace platform {

void NameThisThread(const std::string& name) {
  std::string cut = name.substr(0, 15);
  ::prctl(PR_SET_NAME, cut.c_str(), 0, 0, 0);
}

}  // namespace platform
