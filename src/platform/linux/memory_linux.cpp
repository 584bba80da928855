#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void ReleaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void LimitAllocatorPools() {
#ifdef __GLIBC__
  // One pool for all threads: they mostly wait. With a second one, the decoded manifest of 14 MB
  // lived there in one run out of two, among pages of freed decode work that a trim did not give
  // back, and the agent held 20 MB more; the first sound is a little slower for the shared pool.
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace platform
