/*
 * Picks the base directories for programs, shared data and the user's data: an environment
 * variable where one is set, else a Linux default. A variable set to nothing counts as unset.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"

namespace platform {

namespace {
std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

std::string homeDir() {
  if (auto h = env("HOME"); !h.empty()) return h;
  // The password database gives the home directory where HOME is missing.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}
}  // namespace

std::string ProgramFilesDir() {
  auto v = env("ProgramFiles");
  return v.empty() ? "/opt" : v;
}

std::string ProgramDataDir() {
  auto v = env("ProgramData");
  return v.empty() ? "/var/lib" : v;
}

std::string LocalAppDataDir() {
  if (auto v = env("LOCALAPPDATA"); !v.empty()) return v;
  if (auto v = env("XDG_DATA_HOME"); !v.empty()) return v;
  return homeDir() + "/.local/share";
}

}  // namespace platform
