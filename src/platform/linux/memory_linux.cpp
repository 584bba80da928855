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
  // The agent's threads mostly wait; two pools keep contention low without a pool per thread.
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace platform
