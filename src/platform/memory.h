#pragma once
// Giving memory back to the system.

namespace platform {

// Returns the free memory the allocator keeps to the system, after large transient work such as
// decoding a manifest. Does nothing where the allocator has no such call.
void ReleaseFreeMemory();
// Keeps the allocator to a few pools shared by all threads, instead of one per thread that holds
// on to what that thread's transient work freed. Called first thing in main, before any thread.
void LimitAllocatorPools();

}  // namespace platform
