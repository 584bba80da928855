#include "agent/control/control_file.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "platform/file.h"

namespace agent {

namespace fs = std::filesystem;

namespace {

std::string pathIn(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

}  // namespace

std::string NewControlToken() {
  uint8_t raw[24];
  base::RandomBytes(raw, sizeof raw);
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

base::Result<ControlInfo> ReadControl(const std::string& dataDir) {
  const std::string path = pathIn(dataDir, kControlFile);
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::OSError("open", path, errno);
  std::ostringstream s;
  s << f.rdbuf();
  auto j = base::json::Parse(s.str());
  if (!j) return j.error().Wrap("control.json");
  ControlInfo info;
  int64_t port = 0, pid = 0;
  if (auto st = base::json::ExpectObject(*j, "control.json"); !st) return st.error().Wrap("control.json");
  if (auto st = base::json::Read(*j, "port", port); !st) return st.error().Wrap("control.json");
  if (auto st = base::json::Read(*j, "token", info.token); !st) return st.error().Wrap("control.json");
  if (auto st = base::json::Read(*j, "pid", pid); !st) return st.error().Wrap("control.json");
  if (port < 0 || port > 65535) return base::Error("control.json: port " + std::to_string(port) + " out of range");
  info.port = static_cast<int>(port);
  info.pid = static_cast<int>(pid);
  return info;
}

base::Status WriteControl(const std::string& dataDir, const ControlInfo& info) {
  nlohmann::ordered_json j;
  j["port"] = info.port;
  j["token"] = info.token;
  j["pid"] = info.pid;
  const std::string text = j.dump();
  const std::string path = pathIn(dataDir, kControlFile);
  // The tray runs as the desktop user while the agent may run as a system service with a private
  // data directory: others may pass through the directory (never list it) to open this one file,
  // whose name they know. Everything else in it is owner-only by its own permissions.
  std::error_code ec;
  fs::perms was = fs::status(dataDir, ec).permissions();
  if (ec) return base::OSError("stat", dataDir, ec);
  fs::perms want = was | fs::perms::group_exec | fs::perms::others_exec;
  if (want != was) {
    fs::permissions(dataDir, want, fs::perm_options::replace, ec);
    if (ec) return base::OSError("chmod", dataDir, ec);
  }
  // The token must not be readable before the file is complete; the file takes its name with the
  // bits others open it by, so a reader never meets it owner-only.
  auto f = platform::ReplacingFile::Create(path, {.mode = 0600, .noFollow = true});
  if (!f) return f.error();
  if (auto st = f->Write(text); !st) return st;
  fs::permissions(f->TempPath(), fs::perms(0644), fs::perm_options::replace, ec);
  if (ec) return base::OSError("chmod", f->TempPath(), ec);
  return f->Commit();
}

}  // namespace agent
