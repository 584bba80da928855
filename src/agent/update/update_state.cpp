/*
 * Keeps the record of an update in update.json and acts on it when a build starts. Each change
 * loads the whole state, alters a copy and writes it back whole, so the file is the only state
 * shared between one process and the next. CheckUpdate drives the trial: it counts a start and
 * saves it, or hands over to rollback, which swaps the executables first and records the result
 * afterwards. The hashing, copying and naming helpers also serve the staging and installing code.
 */
#include "agent/update/update_state.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/file.h"

namespace agent {

namespace fs = std::filesystem;
using base::json::Json;
using base::json::OJson;

namespace {

// A zero time stands for "not given", which lets callers and tests pass a fixed clock.
base::Time nowOr(base::Time t) { return t.IsZero() ? base::Now() : t; }

// One field of the wrong type fails the whole decoding, so loadUpdate never returns a half-filled
// state.
base::Result<UpdateState> decode(std::string_view text) {
  auto j = base::json::Parse(text);
  if (!j) return j.error();
  if (!j->is_object()) return base::Error("update state: not an object");
  UpdateState st;
  const std::pair<const char*, std::string*> texts[] = {
      {"from", &st.from}, {"to", &st.to}, {"old", &st.old}, {"reason", &st.reason}};
  for (auto [key, out] : texts) {
    if (auto r = base::json::Read(*j, key, *out); !r) return r.error();
  }
  std::string phase;
  if (auto r = base::json::Read(*j, "state", phase); !r) return r.error();
  st.phase = PhaseOf(phase);
  if (auto r = base::json::Read(*j, "started_at", st.startedAt); !r) return r.error();
  if (auto r = base::json::Read(*j, "starts", st.starts); !r) return r.error();
  // A null "bad" counts as absent; any other value that is not an object is an error.
  if (j->contains("bad") && !(*j)["bad"].is_null()) {
    const Json& bad = (*j)["bad"];
    if (!bad.is_object()) return base::json::TypeError(bad, "bad", "map");
    for (auto& [version, at] : bad.items()) {
      base::Time t;
      if (auto r = base::json::Read(bad, version, t); !r) return r.error();
      st.bad[version] = t;
    }
  }
  return st;
}

std::string localText(const base::Time& t) { return base::FormatRFC3339Nano(base::Time::Local(t.Sys())); }

}  // namespace

std::string_view PhaseText(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Trial:
      return "trial";
    case UpdatePhase::Done:
      return "done";
    case UpdatePhase::RolledBack:
      return "rolled_back";
    case UpdatePhase::None:
      break;
  }
  return "";
}

// Searching through PhaseText keeps reading and writing in step; a new phase must be added to this
// list as well as to the switch.
UpdatePhase PhaseOf(std::string_view text) {
  for (auto p : {UpdatePhase::Trial, UpdatePhase::Done, UpdatePhase::RolledBack}) {
    if (text == PhaseText(p)) return p;
  }
  return UpdatePhase::None;
}

std::string safeVersion(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += char(c);
      ++i;
      continue;
    }
    out += '_';
    // A well-formed multi-byte character is one character; a stray byte is one on its own.
    uint32_t cp = 0;
    // The step is at least one byte, so the loop ends even if nothing can be decoded. For example
    // "1.2/é" becomes "1.2__": one underscore for the slash and one for the two-byte letter.
    i += std::max<size_t>(base::DecodeUTF8(v, i, cp), 1);
  }
  if (out.find_first_not_of('.') == std::string::npos) out.assign(out.size(), '_');
  return out;
}

// Empty fields are left out, so a default state is written as an empty object.
std::string encodeUpdate(const UpdateState& st) {
  OJson j = OJson::object();
  if (!st.from.empty()) j["from"] = st.from;
  if (!st.to.empty()) j["to"] = st.to;
  if (!st.old.empty()) j["old"] = st.old;
  if (st.phase != UpdatePhase::None) j["state"] = PhaseText(st.phase);
  if (!st.startedAt.IsZero()) j["started_at"] = localText(st.startedAt);
  if (st.starts != 0) j["starts"] = st.starts;
  if (!st.reason.empty()) j["reason"] = st.reason;
  if (!st.bad.empty()) {
    OJson bad = OJson::object();
    for (const auto& [version, at] : st.bad) bad[version] = localText(at);  // std::map: sorted
    j["bad"] = std::move(bad);
  }
  return j.dump(2);
}

UpdateState loadUpdate(const std::string& dir) {
  std::string text;
  if (FILE* f = std::fopen((dir + "/update.json").c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  // A file that could not be opened leaves text empty and ends in the same default state as a
  // damaged one: phase None, hence no trial.
  auto st = decode(text);
  return st ? *st : UpdateState{};
}

base::Status saveUpdate(const std::string& dir, UpdateState st, base::Time now) {
  now = nowOr(now);
  // The state was passed by value, so the caller's copy keeps the dropped entries. An entry
  // exactly 24 hours old stays.
  std::erase_if(st.bad, [&](const auto& e) { return now - e.second > kBadFor; });
  std::string text = encodeUpdate(st);
  // Without the sync a crash right after the rename could leave an empty file in its place.
  return platform::WriteFileAtomic(dir + "/update.json", text, {.mode = 0644, .sync = true});
}

// The caller passes the state it has loaded; st.to names the rejected build and st.old the one to
// bring back.
base::Status rollback(const std::string& dir, const std::string& exe, const std::string& reason, UpdateState st,
                      base::Time now) {
  if (st.old.empty()) return base::Error("no previous build kept");
  std::error_code ec;
  (void)fs::status(st.old, ec);
  // The kept build is looked up before exe is touched.
  if (ec) return base::OSError("stat", st.old, ec);
  std::string bad = exe + ".bad-" + safeVersion(st.to);
  // The rejected build gets its second name first and the kept one is put in exe's place in one
  // step, so that a crash at any point leaves a runnable file at exe.
  if (auto kept = platform::KeepAs(exe, bad); !kept) return kept;
  if (auto swapped = platform::ReplaceExecutable(st.old, exe); !swapped) {
    // The swap failed and exe still holds the rejected build, so its second name is removed again.
    fs::remove(bad, ec);
    return swapped;
  }
  now = nowOr(now);
  st.phase = UpdatePhase::RolledBack;
  st.reason = reason;
  // The kept build has moved to exe, so its old path no longer names anything.
  st.old.clear();
  // This entry starts the 24 hours in which StagedUpdate passes over the version unless forced.
  st.bad[st.to] = now;
  return saveUpdate(dir, std::move(st), now);
}

bool CheckUpdate(const std::string& dir, const std::string& exe, const std::string& version, base::Logger& log,
                 std::chrono::nanoseconds trialLimit, base::Time now) {
  now = nowOr(now);
  UpdateState st = loadUpdate(dir);
  if (st.phase != UpdatePhase::Trial) return false;
  // The running build is not the one on trial, as after an install that was cut short before the
  // swap. No files need to move; the version is marked bad and the trial is closed.
  if (st.to != version) {
    st.phase = UpdatePhase::RolledBack;
    st.reason = "previous build running";
    st.bad[st.to] = now;
    if (auto r = saveUpdate(dir, st, now); !r) log.Warn("update state", {{"err", r.error()}});
    return false;
  }
  st.starts += 1;
  std::string reason;
  // Starts one to three are let through. The fourth raises the count to 4, which means three
  // earlier runs ended unconfirmed, and the reason reads "crashed 3 times".
  if (st.starts > 3) {
    reason = "crashed " + std::to_string(st.starts - 1) + " times";
  } else if (now - st.startedAt > trialLimit) {
    reason = "not confirmed in time";
  }
  if (reason.empty()) {
    // The count is saved before the build goes on, so a crash later in this run is already counted
    // at the next start. A failed save is only logged and does not stop the start.
    if (auto r = saveUpdate(dir, st, now); !r) log.Warn("update state", {{"err", r.error()}});
    return false;
  }
  if (auto r = rollback(dir, exe, reason, st, now); !r) {
    log.Error("update rollback failed", {{"to", st.to}, {"err", r.error()}});
    return false;
  }
  log.Warn("update rolled back", {{"from", st.to}, {"to", st.from}, {"reason", reason}});
  return true;
}

// Reads in 64 KiB pieces, so a large build is never held in memory whole.
base::Result<std::string> fileSHA256(const std::string& path) {
  auto f = platform::File::Open(path, {});
  if (!f) return f.error();
  base::Sha256 h;
  char buf[1 << 16];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    h.Update(buf, *n);
  }
  return h.HexDigest();
}

base::Status copyFile(const std::string& src, const std::string& dst) { return platform::CopyFile(src, dst, 0755); }

// Must not run while a trial is open: the kept build that rollback needs matches the ".old-"
// prefix.
void cleanBinaries(const std::string& exe) {
  fs::path p(exe);
  std::string base = p.filename().string();
  std::error_code ec;
  for (auto it = fs::directory_iterator(p.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // For an exe named "agent", "agent.old-1.2" goes while "agent" and "agent.new" stay.
    if (name.starts_with(base + ".old-") || name.starts_with(base + ".bad-")) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace agent
