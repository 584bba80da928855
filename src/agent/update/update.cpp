/*
 * Replaces the running program with the build the manifest names, then confirms or rolls back that
 * build once it runs. Run alternates between checking a trial and taking an update step, each
 * period or sooner on a poke, while Command installs on request without waiting for a quiet
 * moment. Both obtain the build through Stage, which lets concurrent callers share one staging,
 * and both install under mu_ after checking again what the other may have done. The phase recorded
 * in the data directory carries the outcome across the restart.
 */
#include "agent/update/update.h"

#include <date/tz.h>

#include <condition_variable>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/commands/commands.h"
#include "agent/downloads/download_plan.h"
#include "agent/link/manifest_store.h"
#include "agent/playback/broadcaster.h"
#include "agent/update/update_state.h"
#include "platform/file.h"
#include "protocol/manifest.h"
#include "state/state.h"

namespace agent {

using nlohmann::ordered_json;

// Missing, unreadable or equal hours count as always open. Opening hours may cross midnight: with
// 22:00 to 06:00 (minutes 1320 and 360), 23:30 is minute 1410 and open, 05:59 is 359 and open, and
// 06:00 is closed because the closing minute is excluded.
bool marketOpen(const base::AnyJSON& settings, const date::time_zone* zone, const base::Time& t) {
  auto minute = [&](const char* key) -> std::optional<int> {
    const auto& s = settings.Value();
    if (!s.is_object()) return std::nullopt;
    auto it = s.find(key);
    if (it == s.end() || !it->is_string()) return std::nullopt;
    return hhmm(it->get<std::string>());
  };
  auto open = minute("hours.open"), close = minute("hours.close");
  if (!open || !close || *open == *close) return true;
  // Minutes since local midnight, with seconds dropped, so 19:59:59 is 1199 and still before a
  // 20:00 close. A null zone means UTC.
  auto wall = t.In(zone ? zone : base::UTCZone()).Wall();
  int m =
      int(std::chrono::duration_cast<std::chrono::minutes>(wall - std::chrono::floor<std::chrono::days>(wall)).count());
  if (*open < *close) return *open <= m && m < *close;
  return m >= *open || m < *close;
}

Updater::Updater(Agent& a, std::string dataDir, UpdatePeriods p, base::Clocks clocks)
    : a_(a), dir_(std::move(dataDir)), p_(p), clocks_(std::move(clocks)) {}

bool Updater::UpdatesOn() const {
  // The path is tested for emptiness before replaceable derives a directory from it, and the file
  // system is probed only when all the other conditions hold.
  return !a_.Given().exe.empty() && !a_.Given().releaseKeys.empty() && a_.Version() != "dev" &&
         !a_.Version().ends_with("-dirty") && replaceable();
}

// In a desktop session the agent runs as the session's user, and the program stays root's (root's
// service may run the same file): such an agent cannot install a build, so it does not fetch one.
bool Updater::replaceable() const {
  // The directory is probed, not the program file. A bare file name has an empty parent path,
  // which stands for the current directory.
  const std::string dir = std::filesystem::path(a_.Given().exe).parent_path().string();
  return platform::CanWriteIn(dir.empty() ? "." : dir);
}

// Tests only that a manifest time has been set, not how old it is.
bool Updater::manifestFresh() { return !a_.Status().ManifestOK().IsZero(); }

void Updater::SetUpdateStatus(const std::string& state, const std::string& version, const std::string& err) {
  // The object is built anew each time, so the error of an earlier failure is not carried into the
  // next state.
  nlohmann::json s = {{"state", state}, {"version", version}, {"at", base::FormatRFC3339(a_.Now().UTC())}};
  if (!err.empty()) s["error"] = err;
  a_.Status().Set("update", s);
}

void Updater::publishRecorded() {
  UpdateState st = loadUpdate(dir_);
  // A record is published only when it concerns the running build. After a rollback that is the
  // build it came from, otherwise the one it went to: a rolled back 1.4 to 1.5 update shows while
  // 1.4 runs.
  if (st.phase == UpdatePhase::RolledBack && st.from == a_.Version()) {
    SetUpdateStatus("rolled_back", st.to, st.reason);
  } else if (st.phase == UpdatePhase::Done && st.to == a_.Version()) {
    SetUpdateStatus("done", st.to);
  } else if (st.phase == UpdatePhase::Trial && st.to == a_.Version()) {
    SetUpdateStatus("trial", st.to);
  }
}

base::Status Updater::Run(const base::Context& ctx) {
  if (!UpdatesOn()) {
    a_.Log()->Info("automatic updates off for this build", {{"exe", !a_.Given().exe.empty()},
                                                            {"keys", a_.Given().releaseKeys.size()},
                                                            {"writable", !a_.Given().exe.empty() && replaceable()}});
    return base::Ok();
  }
  publishRecorded();
  for (;;) {
    // The trial comes first, so an expired one is rolled back before another build is staged. True
    // from either call means that a stop has been requested and the loop must end.
    if (CheckTrial()) return base::Ok();
    if (UpdateStep(ctx)) return base::Ok();
    if (base::WaitFor(ctx, &a_.Wake().updateNow, p_.every) == base::WaitResult::Cancelled) return ctx.Err();
  }
}

// One staging run, shared by the caller that does the work and those waiting for it. The shared
// pointers keep it alive after staging_ is reset; force is set before others can see it and does
// not change, so it is read without mu.
struct Updater::Staging {
  bool force = false;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  Staged result;      // guarded by mu
};

// The first caller does the work and later ones wait for its result, errors included. A forced
// caller that joined an unforced run goes round again if that run found nothing, until it can join
// or start a forced one.
Updater::Staged Updater::Stage(const base::Context& ctx, bool force) {
  for (;;) {
    std::shared_ptr<Staging> running;
    bool mine = false;
    {
      std::lock_guard lk(stageMu_);
      if (!staging_) {
        staging_ = std::make_shared<Staging>();
        staging_->force = force;
        mine = true;
      }
      running = staging_;
    }
    if (mine) {
      // Runs with neither lock held, so that others can join, or give up on cancellation, while it
      // works.
      Staged r = StagedUpdate(ctx, force);
      {
        std::lock_guard lk(running->mu);
        running->done = true;
        running->result = r;
      }
      running->cv.notify_all();
      std::lock_guard lk(stageMu_);
      // Cleared only after the result is published. A forced caller going round in between meets
      // the finished run again and retries until this reset.
      staging_.reset();
      return r;
    }
    Staged theirs;
    {
      // The hook takes mu before notifying, so a cancellation cannot slip between the waiter's
      // test of the condition and its sleep.
      base::CancelHook wake(ctx, [running] {
        std::lock_guard lk(running->mu);
        running->cv.notify_all();
      });
      std::unique_lock lk(running->mu);
      running->cv.wait(lk, [&] { return running->done || ctx.Cancelled(); });
      // A finished result wins over a cancellation that arrives at the same time.
      if (!running->done) return {"", "", ctx.Err()};
      theirs = running->result;
    }
    // A staging that was not forced passes over a build rolled back lately; a forced one stages it.
    if (running->force || !force || theirs.err || !theirs.path.empty()) return theirs;
  }
}

// Returns true only once a build is installed and the stop is requested. All other outcomes leave
// the work to a later turn.
bool Updater::UpdateStep(const base::Context& ctx) {
  if (!manifestFresh()) return false;
  Staged s = Stage(ctx, false);
  if (s.err) {
    // A cancelled staging is a shutdown, not a failed update, so no status is published.
    if (ctx.Cancelled()) return false;
    a_.Log()->Warn("update", {{"build", s.version}, {"err", *s.err}});
    SetUpdateStatus("failed", s.version, s.err->Text());
    return false;
  }
  // Quiet is asked for after staging, so the build can be ready before the moment that allows its
  // installation.
  if (s.path.empty() || !QuietMoment()) return false;
  std::lock_guard lk(mu_);
  // The command may have installed it meanwhile.
  if (a_.StopRequested() != StopCause::None) return false;
  // The manifest may have moved on while the build was staged.
  auto m = a_.Manifests().Current().manifest;
  // A staged build that the manifest no longer names is passed over, and the next turn stages
  // whatever it names by then.
  if (!m || !m->Agent || m->Agent->Version != s.version) return false;
  if (auto st = Install(s.version, s.path); !st) {
    a_.Log()->Warn("update install", {{"build", s.version}, {"err", st.error()}});
    SetUpdateStatus("failed", s.version, st.error().Text());
    return false;
  }
  a_.Log()->Info("update installed: restarting into the new build", {{"from", a_.Version()}, {"to", s.version}});
  a_.RequestStop(StopCause::Update);
  return true;
}

bool Updater::CheckTrial() {
  UpdateState st = loadUpdate(dir_);
  if (st.phase != UpdatePhase::Trial || st.to != a_.Version()) return false;
  base::Time t = now();
  // Confirming needs a server connection, a received manifest and enough running time, all at the
  // same check.
  bool confirmed =
      a_.Status().Connected() && !a_.Status().ManifestOK().IsZero() && t - a_.Status().StartedAt() >= p_.confirmAfter;
  if (confirmed) {
    // The old program's path is kept aside and its file removed only after the record is saved. If
    // saving fails, the file is still there for a rollback and the next turn tries to confirm
    // again.
    std::string old = st.old;
    st.phase = UpdatePhase::Done;
    st.old.clear();
    st.reason.clear();
    if (auto r = saveUpdate(dir_, st, t); !r) {
      a_.Log()->Warn("update confirm", {{"err", r.error()}});
      return false;
    }
    std::error_code ec;
    if (!old.empty()) std::filesystem::remove(old, ec);
    cleanBinaries(a_.Given().exe);
    a_.Log()->Info("update confirmed", {{"from", st.from}});
    SetUpdateStatus("done", a_.Version());
    return false;
  }
  // Reached only when unconfirmed, so a build that meets the conditions late is still kept. The
  // limit counts from the recorded start of the trial, not from the start time in the status used
  // above.
  if (t - st.startedAt <= p_.trialLimit) return false;
  if (auto r = rollback(dir_, a_.Given().exe, "not confirmed in time", st, t); !r) {
    a_.Log()->Error("update rollback failed", {{"err", r.error()}});
    return false;
  }
  a_.Log()->Warn("update rolled back: not confirmed in time", {{"from", a_.Version()}, {"to", st.from}});
  a_.RequestStop(StopCause::Rollback);
  return true;
}

bool Updater::QuietMoment() {
  auto m = a_.Manifests().Current().manifest;
  const date::time_zone* zone = base::UTCZone();
  base::AnyJSON settings;
  if (m) {
    // An unknown time zone falls back to UTC, as does a missing manifest.
    if (auto z = base::LoadZone(m->Timezone); z) zone = *z;
    settings = m->Settings;
  }
  base::Time t = a_.Now();
  // Being inside the download window or outside opening hours is enough. Without usable hours
  // marketOpen is true, so only the window counts.
  if (!downloadWindow(settings, zone, t).inside && marketOpen(settings, zone, t)) return false;
  for (const auto& out : a_.Outputs().OutputsOfKind(playout::OutputKind::Audio)) {
    auto slot = a_.Outputs().PlayingSlot(out);
    // An ad on any audio output postpones the installation; other slots do not, and other kinds of
    // output are not looked at.
    if (slot && slot->Role == playout::SlotRole::Ad) return false;
  }
  return true;
}

CommandResult Updater::Command(const base::Context& ctx) {
  auto fail = [](const char* code, const ordered_json& extra) {
    ordered_json r = {{"error", code}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return CommandResult{false, base::AnyJSON(std::move(r))};
  };
  if (!UpdatesOn()) return fail("updates_off", {{"version", a_.Version()}});
  if (a_.Loops().refreshManifest) {
    // A failed refresh is only logged, and the command goes on with the manifest already held.
    if (auto st = a_.Loops().refreshManifest(ctx); !st) {
      a_.Log()->Warn("manifest before update", {{"err", st.error()}});
    }
  }
  auto m = a_.Manifests().Current().manifest;
  if (!m || !m->Agent) return fail("no_release", {{"version", a_.Version()}});
  // Checked before staging to avoid needless work, and again under mu_ because staging can take
  // long enough for the loop to install.
  if (auto st = loadUpdate(dir_); st.phase == UpdatePhase::Trial) return fail("trial_running", {{"version", st.to}});

  Staged s = Stage(ctx, true);
  if (s.err) {
    SetUpdateStatus("failed", s.version, s.err->Text());
    return fail("update", {{"version", s.version}, {"detail", s.err->Text()}});
  }
  if (s.path.empty()) {
    return CommandResult{true, base::AnyJSON(ordered_json{{"up_to_date", true}, {"version", a_.Version()}})};
  }
  std::lock_guard lk(mu_);
  // The loop may have installed it meanwhile.
  if (auto st = loadUpdate(dir_); st.phase == UpdatePhase::Trial) return fail("trial_running", {{"version", st.to}});
  if (auto st = Install(s.version, s.path); !st) {
    SetUpdateStatus("failed", s.version, st.error().Text());
    return fail("install", {{"version", s.version}, {"detail", st.error().Text()}});
  }
  // The channel stops the outputs and ends the process once the answer is sent.
  a_.Log()->Info("update installed: restarting into the new build", {{"from", a_.Version()}, {"to", s.version}});
  return CommandResult{true,
                       base::AnyJSON(ordered_json{{"from", a_.Version()}, {"to", s.version}, {"restarting", true}})};
}

void UseUpdates(Agent& a, UpdatePeriods p, base::Clocks clocks) {
  // The agent and the loop's closure share ownership of the updater, which itself refers to the
  // agent by reference, so the agent must outlive it.
  auto u = std::make_shared<Updater>(a, a.State() ? a.State()->Dir() : std::string(), p, std::move(clocks));
  a.SetUpdater(u);
  a.Loops().updateLoop = [u](const base::Context& ctx) { return u->Run(ctx); };
}

}  // namespace agent
