#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void ReleaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace platform
