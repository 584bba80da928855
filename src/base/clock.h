#pragma once
// The clocks code reads, in one injectable type; empty members stand for the real ones. Tests put
// in their own, so that nothing they check depends on how fast the machine is.
#include <chrono>
#include <functional>

#include "base/context.h"  // SteadyTime
#include "base/time.h"

namespace base {

struct Clocks {
  std::function<Time()> pc{};            // this PC's wall clock (not the server-corrected one)
  std::function<SteadyTime()> steady{};  // for round trips and pauses
  Time Now() const { return pc ? pc() : base::Now(); }
  SteadyTime Steady() const { return steady ? steady() : std::chrono::steady_clock::now(); }
};

}  // namespace base
