#include <malloc.h>

#include "platform/memory.h"

namespace platform {

// The C runtime's heap gives its free blocks back to Windows.
void ReleaseFreeMemory() { _heapmin(); }

// The C runtime allocates from the one process heap: there are no per-thread pools to limit.
void LimitAllocatorPools() {}

}  // namespace platform
