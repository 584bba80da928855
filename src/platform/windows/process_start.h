#pragma once
// What the process and detached-start backends share.
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/windows/wide.h"

namespace platform::windows {

// The exit status of a process this program killed: what Linux reports for SIGKILL (128 + 9), so
// that callers read one value on both systems.
inline constexpr UINT kKilledStatus = 137;

struct ChildStreams {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
};

// Starts the program at path with argv0 and args on its command line and returns its process
// handle. Not detached: in the children's job. Detached: out of any job, without a console.
base::Result<HANDLE> StartProcess(const std::string& path, const std::string& argv0,
                                  const std::vector<std::string>& args, const ChildStreams& streams, bool detached);
// The null device, opened once.
HANDLE NullDevice();

}  // namespace platform::windows
