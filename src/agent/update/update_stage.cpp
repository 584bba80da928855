// Staging and installing a build: the parts of the update loop that touch files.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/agent.h"
#include "agent/downloads/download_plan.h"
#include "agent/link/manifest_store.h"
#include "agent/update/update.h"
#include "agent/update/update_state.h"
#include "base/crypto.h"
#include "base/text.h"
#include "cache/throttled.h"
#include "client/get.h"
#include "platform/file.h"
#include "platform/process.h"
#include "protocol/manifest.h"
#include "release/release.h"

namespace agent {

namespace fs = std::filesystem;

namespace {

// Hex digests are compared without regard to letter case, so "AB12" matches "ab12". Settling the
// length first keeps b[i] inside b.
bool sameHash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower has undefined behaviour for a negative char value, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Copies at most limit bytes of body into out, hashing them; the number of bytes copied.
base::Result<int64_t> copyBody(client::BodyStream& body, platform::ReplacingFile& out, int64_t limit, base::Sha256& h) {
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  while (total < limit) {
    // The last read is cut so that the total cannot pass limit: with limit 100001 the first read
    // asks for 65536 bytes and, once those have come, the next for at most 34465.
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), limit - total));
    auto n = body.Read(buf.data(), want);
    if (!n) return n.error();
    // Zero bytes mean the end of the body. A short body is no error here; DownloadBuild notices it
    // by the count.
    if (*n == 0) break;
    h.Update(buf.data(), *n);
    if (auto st = out.Write(std::string_view(buf.data(), *n)); !st) return st.error();
    total += int64_t(*n);
  }
  return total;
}

// rwxr-xr-x exactly, whatever the umask left.
base::Status executableMode(const std::string& path) {
  auto f = platform::File::Open(path, {});
  if (!f) return f.error();
  return f->SetMode(0755);
}

}  // namespace

void Updater::DropStaged() {
  std::error_code ec;
  fs::remove_all(dir_ + "/updates", ec);
  auto status = a_.Status().Snapshot();
  auto it = status.find("update");
  if (it != status.end() && it->is_object()) {
    // Only states that describe a staging are cleared; another one, such as the "installing" set
    // by Install, stays.
    auto st = it->value("state", std::string());
    if (st == "ready" || st == "failed") a_.Status().Set("update", nullptr);
  }
}

// An empty result means nothing to install, a version with an error means a failed staging, and a
// version with a path means ready. The checks run from cheap to costly, so the download comes
// last.
Updater::Staged Updater::StagedUpdate(const base::Context& ctx, bool force) {
  auto m = a_.Manifests().Current().manifest;
  if (!m || !m->Agent || m->Agent->Version.empty() || m->Agent->Version == a_.Version()) {
    DropStaged();
    return {};
  }
  const std::string version = m->Agent->Version;
  UpdateState st = loadUpdate(dir_);
  // During a trial the staged files are left alone and no further build is prepared, because
  // Install would overwrite the trial's record.
  if (st.phase == UpdatePhase::Trial) return {};
  // A version rolled back 23 hours ago is skipped, one rolled back exactly 24 hours ago is staged
  // again; force skips the wait.
  if (auto bad = st.bad.find(version); bad != st.bad.end() && now() - bad->second < kBadFor && !force) return {};

  auto f = m->Agent->Files.find(kPlatform);
  if (f == m->Agent->Files.end()) return {version, "", base::Error(std::string("no build for ") + kPlatform)};
  const protocol::AgentFile& file = f->second;
  // The signature is checked over the version, platform and hash before any byte is fetched, so
  // the later hash comparison rests on a signed value.
  if (!release::Verify(a_.Given().releaseKeys, version, kPlatform, file.SHA256, file.Sig)) {
    return {version, "", base::Error("bad signature")};
  }
  const std::string safe = safeVersion(version);
  const std::string staged = dir_ + "/updates/" + safe + "/" + kExeName;
  // A build staged by an earlier pass is hashed again and reused if it still matches. A missing or
  // unreadable file gives an error here and is simply downloaded.
  auto have = fileSHA256(staged);
  if (!have || !sameHash(*have, file.SHA256)) {
    if (auto dl = DownloadBuild(ctx, staged, maxKbps(m->Settings), file); !dl) return {version, "", dl.error()};
    a_.Log()->Info("update downloaded", {{"build", version}, {"size", file.Size}});
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir_ + "/updates", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() != safe) {
      // A separate error code keeps a failed removal from ending the loop, which stops on ec.
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
  SetUpdateStatus("ready", version);
  return {version, staged, std::nullopt};
}

base::Status Updater::DownloadBuild(const base::Context& ctx, const std::string& path, int64_t kbps,
                                    const protocol::AgentFile& f) {
  if (!f.URL.starts_with("https://") && !f.URL.starts_with("http://")) {
    return base::Error("bad build URL " + base::Quote(f.URL));
  }
  if (auto st = platform::MakeDirs(fs::path(path).parent_path().string(), 0755); !st) return st;
  auto ans = client::Get(ctx, f.URL, p_.download);
  if (!ans) return ans.error();
  if (ans->status != 200) return base::Error("download: HTTP " + std::to_string(ans->status));
  std::unique_ptr<client::BodyStream> body = std::move(ans->body);
  // Zero or a negative kbps leaves the body unthrottled.
  if (kbps > 0) body = std::make_unique<cache::Throttled>(ctx, std::move(body), kbps);

  auto part = platform::ReplacingFile::Create(path, {.mode = 0755, .exactMode = false, .tempSuffix = ".part"});
  if (!part) return part.error();
  base::Sha256 h;
  // One byte more than the signed size is allowed so that an oversized body shows: for Size 1000,
  // a 5000-byte body stops at 1001 and fails the comparison below, without being read to its end.
  auto n = copyBody(*body, *part, f.Size + 1, h);
  if (!n) return n.error();
  if (*n != f.Size || !sameHash(h.HexDigest(), f.SHA256)) {
    return base::Error("downloaded build does not match its hash");
  }
  // The file takes its final name only after size and hash have matched, so path never receives a
  // partial download.
  return part->Commit();
}

// The caller must hold mu_, and must end the process after success, since the old build is still
// the one running.
base::Status Updater::Install(const std::string& version, const std::string& staged) {
  auto ran = platform::RunCaptured(staged, {"version"}, p_.versionCheck);
  std::string out = ran ? base::TrimSpace(ran->output) : "";
  std::string runErr = !ran ? ran.error().Text() : ran->status != 0 ? "exit status " + std::to_string(ran->status) : "";
  // The trimmed output must equal version exactly; a clean exit with another text is refused too.
  // Nothing has been changed up to this point.
  if (!runErr.empty() || out != version) {
    return base::Error("the new build does not start as " + version + " (" + base::Quote(out) + ", " +
                       (runErr.empty() ? "<nil>" : runErr) + ")");
  }
  const std::string& exe = a_.Given().exe;
  UpdateState prev = loadUpdate(dir_);
  // Starting from a copy of prev carries the bad versions over into the new record.
  UpdateState next = prev;
  next.from = a_.Version();
  next.to = version;
  next.old = exe + ".old-" + safeVersion(a_.Version());
  next.phase = UpdatePhase::Trial;
  next.startedAt = now();
  next.starts = 0;
  next.reason.clear();
  auto step = [this](const char* name) {
    if (afterStep) afterStep(name);
  };
  // The trial is recorded before any file at exe changes. If the process is killed before the
  // swap, the old build starts next, and CheckUpdate sees that its version is not the one on trial
  // and closes the record.
  if (auto st = saveUpdate(dir_, next, now()); !st) return st;
  step("trial recorded");
  auto undo = [&] {
    if (auto st = saveUpdate(dir_, prev, now()); !st) a_.Log()->Error("update state restore", {{"err", st.error()}});
  };

  const std::string fresh = exe + ".new";
  std::error_code ec;
  if (auto st = copyFile(staged, fresh); !st) {
    fs::remove(fresh, ec);
    undo();
    return st;
  }
  // This process's umask (077 for the run role) must not reach the installed build: the tray and
  // `status` of the desktop's user run it too.
  if (auto st = executableMode(fresh); !st) {
    fs::remove(fresh, ec);
    undo();
    return st;
  }
  step("copied");
  // The running build is kept under its old name by a second name, and the new one then put in
  // its place in one step: there is never a moment without a runnable file at exe.
  if (auto kept = platform::KeepAs(exe, next.old); !kept) {
    fs::remove(fresh, ec);
    undo();
    return kept.error().Wrap("cannot replace the installed binary");
  }
  step("kept");
  if (auto swapped = platform::ReplaceExecutable(fresh, exe); !swapped) {
    // The swap failed, so exe still names the running build, and the second name made by KeepAs
    // can go.
    fs::remove(fresh, ec);
    fs::remove(next.old, ec);
    undo();
    return swapped;
  }
  step("swapped");
  SetUpdateStatus("installing", version);
  return base::Ok();
}

}  // namespace agent
