#pragma once
// Naming the calling thread, so that a task shows up by name in a debugger, in `top -H` and in
// the tests that check every task a component started has ended.
#include <string>

namespace platform {

// Names the calling thread (the system keeps the first 15 bytes).
void NameThisThread(const std::string& name);

}  // namespace platform
