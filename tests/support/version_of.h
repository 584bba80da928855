#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"

namespace testutil {

// What `version` of the executable prints, or "" when it does not run.
inline std::string versionOf(const std::filesystem::path& exe) {
  auto r = platform::RunCaptured(exe.string(), {"version"}, std::chrono::seconds(10));
  if (!r || r->status != 0) return "";
  std::string s = r->output;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace testutil
