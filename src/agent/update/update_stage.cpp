// Staging and installing a build: the parts of the update loop that touch files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/downloads/download_plan.h"
#include "agent/link/manifest_store.h"
#include "agent/update/update.h"
#include "agent/update/update_state.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "cache/throttled.h"
#include "client/get.h"
#include "platform/process.h"
#include "protocol/manifest.h"
#include "release/release.h"

namespace agent {

namespace fs = std::filesystem;

namespace {

bool sameHash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  s.erase(s.find_last_not_of(ws) + 1);
  s.erase(0, s.find_first_not_of(ws));
  return s;
}

base::Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Error(base::OSError("write", path, errno));
    p += w;
    n -= size_t(w);
  }
  return base::Ok();
}

// Copies at most limit bytes of body into fd, hashing them; the number of bytes copied.
base::Result<int64_t> copyBody(client::BodyStream& body, int fd, const std::string& path, int64_t limit,
                               base::Sha256& h) {
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  while (total < limit) {
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), limit - total));
    auto n = body.Read(buf.data(), want);
    if (!n) return n.error();
    if (*n == 0) break;
    h.Update(buf.data(), *n);
    if (auto st = writeAll(fd, buf.data(), *n, path); !st) return st.error();
    total += int64_t(*n);
  }
  return total;
}

}  // namespace

void Updater::dropStaged() {
  std::error_code ec;
  fs::remove_all(dir_ + "/updates", ec);
  auto status = a_.statusSnapshot();
  auto it = status.find("update");
  if (it != status.end() && it->is_object()) {
    auto st = it->value("state", std::string());
    if (st == "ready" || st == "failed") a_.setStatus("update", nullptr);
  }
}

Updater::Staged Updater::stagedUpdate(const base::Context& ctx, bool force) {
  auto m = a_.Manifests->Current().manifest;
  if (!m || !m->Agent || m->Agent->Version.empty() || m->Agent->Version == a_.Version) {
    dropStaged();
    return {};
  }
  const std::string version = m->Agent->Version;
  updateState st = loadUpdate(dir_);
  if (st.state == "trial") return {};
  if (auto bad = st.bad.find(version); bad != st.bad.end() && now() - bad->second < kBadFor && !force) return {};

  auto f = m->Agent->Files.find(kPlatform);
  if (f == m->Agent->Files.end()) return {version, "", base::Error(std::string("no build for ") + kPlatform)};
  const protocol::AgentFile& file = f->second;
  if (!release::Verify(a_.ReleaseKeys, version, kPlatform, file.SHA256, file.Sig)) {
    return {version, "", base::Error("bad signature")};
  }
  const std::string safe = safeVersion(version);
  const std::string staged = dir_ + "/updates/" + safe + "/" + kExeName;
  auto have = fileSHA256(staged);
  if (!have || !sameHash(*have, file.SHA256)) {
    if (auto dl = downloadBuild(ctx, staged, maxKbps(m->Settings), file); !dl) return {version, "", dl.error()};
    a_.Log->Info("update downloaded", {{"build", version}, {"size", file.Size}});
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir_ + "/updates", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() != safe) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
  setUpdateStatus("ready", version);
  return {version, staged, std::nullopt};
}

base::Status Updater::downloadBuild(const base::Context& ctx, const std::string& path, int64_t kbps,
                                    const protocol::AgentFile& f) {
  if (!f.URL.starts_with("https://") && !f.URL.starts_with("http://")) {
    return base::Error("bad build URL " + base::Quote(f.URL));
  }
  if (auto st = base::MkdirAll(fs::path(path).parent_path().string(), 0755); !st) return st;
  auto ans = client::Get(ctx, f.URL, p_.download);
  if (!ans) return ans.error();
  if (ans->status != 200) return base::Error("download: HTTP " + std::to_string(ans->status));
  std::unique_ptr<client::BodyStream> body = std::move(ans->body);
  if (kbps > 0) body = std::make_unique<cache::Throttled>(ctx, std::move(body), kbps);

  const std::string part = path + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return base::Error(base::OSError("open", part, errno));
  base::Sha256 h;
  auto n = copyBody(*body, fd, part, f.Size + 1, h);
  int closed = ::close(fd);
  base::Status result = base::Ok();
  if (!n) {
    result = n.error();
  } else if (closed != 0) {
    result = base::Error(base::OSError("close", part, errno));
  } else if (*n != f.Size || !sameHash(h.HexDigest(), f.SHA256)) {
    result = base::Error("downloaded build does not match its hash");
  }
  if (result && ::rename(part.c_str(), path.c_str()) != 0) result = base::Error(base::OSError("rename", part, errno));
  if (!result) ::unlink(part.c_str());
  return result;
}

base::Status Updater::install(const std::string& version, const std::string& staged) {
  auto ran = platform::RunCaptured(staged, {"version"}, p_.versionCheck);
  std::string out = ran ? trim(ran->output) : "";
  std::string runErr = !ran ? ran.error().text() : ran->status != 0 ? "exit status " + std::to_string(ran->status) : "";
  if (!runErr.empty() || out != version) {
    return base::Error("the new build does not start as " + version + " (" + base::Quote(out) + ", " +
                       (runErr.empty() ? "<nil>" : runErr) + ")");
  }
  const std::string& exe = a_.Exe;
  updateState prev = loadUpdate(dir_);
  updateState next = prev;
  next.from = a_.Version;
  next.to = version;
  next.old = exe + ".old-" + safeVersion(a_.Version);
  next.state = "trial";
  next.startedAt = now();
  next.starts = 0;
  next.reason.clear();
  auto step = [this](const char* name) {
    if (afterStep) afterStep(name);
  };
  if (auto st = saveUpdate(dir_, next, now()); !st) return st;
  step("trial recorded");
  auto undo = [&] {
    if (auto st = saveUpdate(dir_, prev, now()); !st) a_.Log->Error("update state restore", {{"err", st.error()}});
  };

  const std::string fresh = exe + ".new";
  if (auto st = copyFile(staged, fresh); !st) {
    ::unlink(fresh.c_str());
    undo();
    return st;
  }
  step("copied");
  // The running build is kept under its old name by a second link, and the new one then renamed
  // over it in one step: there is never a moment without a runnable file at exe.
  ::unlink(next.old.c_str());
  if (::link(exe.c_str(), next.old.c_str()) != 0) {
    auto copied = copyFile(exe, next.old);
    if (!copied) {
      ::unlink(next.old.c_str());
      ::unlink(fresh.c_str());
      undo();
      return copied.error().wrap("cannot replace the installed binary");
    }
  }
  step("kept");
  if (::rename(fresh.c_str(), exe.c_str()) != 0) {
    auto err = base::Error(base::OSError("rename", fresh, errno));
    ::unlink(fresh.c_str());
    ::unlink(next.old.c_str());
    undo();
    return err;
  }
  step("swapped");
  setUpdateStatus("installing", version);
  return base::Ok();
}

}  // namespace agent
