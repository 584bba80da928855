#pragma once
// The supervisor (the `watch` word): runs the agent as a child in run mode and starts it again
// whenever it ends, after a delay that grows while it keeps failing quickly.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace app {

struct WatchPeriods {
  base::Duration first = std::chrono::seconds(2);     // the shortest delay, and the first
  base::Duration max = std::chrono::seconds(30);      // the longest delay
  base::Duration longRun = std::chrono::seconds(60);  // a child that ran longer is not failing
};

// The delay after a child that ended with code (-1: did not start or ended with 0) after
// running for ran, when the delay before was prev.
base::Duration nextDelay(base::Duration prev, int code, base::Duration ran, const WatchPeriods& p);

// Starts `exe run args...` again and again until ctx is cancelled, which also ends the running
// child. Each restart is announced through line (without its line feed).
void supervise(const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
               const WatchPeriods& p, const std::function<void(const std::string&)>& line);

// The `watch` role: supervises exe with the supervisor's own arguments until SIGINT or SIGTERM.
base::Status RunWatch(const std::string& exe, const std::vector<std::string>& args, const WatchPeriods& p);

}  // namespace app
