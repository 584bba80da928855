#include <malloc.h>

#include "platform/memory.h"

namespace platform {

// The C runtime's heap gives its free blocks back to Windows.
void ReleaseFreeMemory() { _heapmin(); }

}  // namespace platform
