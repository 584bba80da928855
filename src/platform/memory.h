#pragma once
// Giving memory back to the system.

namespace platform {

// Returns the free memory the allocator keeps to the system, after large transient work such as
// decoding a manifest. Does nothing where the allocator has no such call.
void ReleaseFreeMemory();

}  // namespace platform
