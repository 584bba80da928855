#include "agent/agent.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/downloads/cache_open.h"
#include "agent/link/manifest_store.h"
#include "agent/playback/broadcaster.h"
#include "platform/host.h"
#include "state/state.h"

namespace agent {

using nlohmann::json;
using nlohmann::ordered_json;

struct Agent::Live {
  std::map<std::string, json> status;
  std::map<std::string, std::string> playing;
  std::map<std::string, std::string> modes;
  std::map<std::string, int> silences;
  std::vector<AudioDevice> devices;
  std::map<std::string, int> downloads;
  Clock clock;
  bool connected = false;
  base::Time mutedUntil;
  base::Time manifestOK;
};

namespace {
// Until a subsystem plugs in its loop, the activity simply lasts as long as its context.
base::Status idle(const base::Context& ctx) {
  base::WaitFor(ctx, nullptr, std::chrono::hours(24 * 365));
  return base::Ok();
}
}  // namespace

std::unique_ptr<Agent> Agent::Create(std::string version, state::State* st, client::Client* cl,
                                     std::shared_ptr<base::Logger> log) {
  std::unique_ptr<Agent> a(new Agent());
  a->Version = std::move(version);
  a->State = st;
  a->Manifests = std::make_unique<ManifestStore>(st);
  a->Client = cl;
  a->Log = log ? std::move(log) : base::Logger::Discard();
  a->live_ = std::make_unique<Live>();
  a->startedAt_ = base::Now();
  Agent* self = a.get();
  a->activities = Activities{
      .openCache = [](const base::Context&) { return base::Ok(); },
      .loadClock = [](const base::Context&) { return base::Ok(); },
      .broadcaster = idle,
      .controlAPI = idle,
      // Without a pairing step, wait for an identity to appear in the store.
      .pair = [self](const base::Context& ctx) -> base::Status {
        for (;;) {
          auto tok = self->store().DeviceToken();
          if (tok && !tok->empty()) return base::Ok();
          if (!self->sleep(ctx, std::chrono::seconds(1))) return ctx.Err();
        }
      },
      .manifestLoop = idle,
      .downloadLoop = idle,
      .uploadLoop = idle,
      .updateLoop = idle,
      .channelLoop = idle,
      .refreshManifest = {},
  };
  if (st) UseContentCache(*a, st->Dir());
  a->bc = std::make_shared<Broadcaster>(*a);
  return a;
}

Agent::~Agent() = default;

base::Status Agent::runActivity(const char* name, const Loop& loop, const base::Context& ctx) {
  auto st = loop(ctx);
  if (!st && !ctx.Cancelled()) Log->Error("activity stopped", {{"activity", name}, {"err", st.error()}});
  return st;
}

int ExitStatus(StopCause cause) {
  switch (cause) {
    case StopCause::Restart:
    case StopCause::Update:
    case StopCause::Rollback:
      return 3;
    case StopCause::None:
    case StopCause::Signal:
      break;
  }
  return 0;
}

const char* StopCauseText(StopCause cause) {
  switch (cause) {
    case StopCause::None:
      return "none";
    case StopCause::Signal:
      return "signal";
    case StopCause::Restart:
      return "restart";
    case StopCause::Update:
      return "update";
    case StopCause::Rollback:
      return "rollback";
  }
  return "unknown";
}

void Agent::RequestStop(StopCause cause) {
  {
    std::lock_guard lk(stopMu_);
    if (stopCause_ != StopCause::None) return;
    stopCause_ = cause;
  }
  Log->Info("stop requested", {{"cause", StopCauseText(cause)}});
  stopping_.Cancel(base::Error(std::string("stopping: ") + StopCauseText(cause)));
}

StopCause Agent::StopRequested() {
  std::lock_guard lk(stopMu_);
  return stopCause_;
}

base::Status Agent::Run(const base::Context& outer) {
  // One context for the whole run, ended by the host's stop or by a stop the agent asks for.
  const base::Context ctx = stopping_.WithCancel();
  base::CancelHook hostStop(outer, [&outer, ctx] { ctx.Cancel(outer.Err()); });
  if (auto st = activities.openCache(ctx); !st) return st;
  if (auto st = activities.loadClock(ctx); !st) Log->Warn("clock: stored offset unreadable", {{"err", st.error()}});
  // The broadcaster and the control API run through every state of the identity; they are
  // joined before Run returns, so nothing uses the store after the host closes it.
  std::jthread rebuilds([this, ctx] { (void)runActivity("broadcaster", activities.broadcaster, ctx); });
  std::jthread api([this, ctx] { (void)runActivity("control API", activities.controlAPI, ctx); });

  while (!ctx.Cancelled()) {
    // A store that fails for a moment must not make a paired player pair again.
    auto tok = store().DeviceToken();
    if (!tok) {
      Log->Warn("device token unreadable, retrying", {{"err", tok.error()}});
      sleep(ctx, periods.retry);
      continue;
    }
    if (tok->empty()) {
      if (auto paired = activities.pair(ctx); !paired) {
        if (ctx.Cancelled()) break;
        Log->Warn("pairing failed, retrying", {{"err", paired.error()}});
        sleep(ctx, periods.pairRetry);
        continue;
      }
    }
    auto r = runPaired(ctx);
    if (ctx.Cancelled()) break;
    if (!r && base::Is(r.error(), base::Unauthorized())) {
      Log->Warn("device token rejected: pairing again");
      forgetIdentity(ctx);
      rebuildNow.Poke();
      continue;
    }
    // The channel ended without a refused token: pause, or a fault that ends it at once spins.
    if (!r) Log->Warn("paired activities ended, restarting", {{"err", r.error()}});
    sleep(ctx, periods.retry);
  }
  return base::Ok();
}

void Agent::forgetIdentity(const base::Context& ctx) {
  // Pairing with the refused token still stored would only meet the refusal again.
  for (;;) {
    auto st = store().ForgetIdentity();
    Manifests->Forget();  // whatever part of it was deleted
    if (st) return;
    Log->Error("forget the refused identity, retrying", {{"err", st.error()}});
    if (!sleep(ctx, periods.retry)) return;
  }
}

base::Status Agent::runPaired(const base::Context& ctx) {
  base::Context paired = ctx.WithCancel();
  std::vector<std::jthread> loops;
  const std::pair<const char*, Loop*> named[] = {{"manifest loop", &activities.manifestLoop},
                                                 {"download loop", &activities.downloadLoop},
                                                 {"upload loop", &activities.uploadLoop},
                                                 {"update loop", &activities.updateLoop}};
  for (auto [name, loop] : named) {
    loops.emplace_back([this, name = name, loop = loop, paired] {
      auto r = (*loop)(paired);
      if (r || paired.Cancelled()) return;
      if (base::Is(r.error(), base::Unauthorized())) {
        paired.Cancel(base::Unauthorized());
        return;
      }
      // It stays stopped until the paired activities start again.
      Log->Error("activity stopped", {{"activity", name}, {"err", r.error()}});
    });
  }
  base::Status result = activities.channelLoop(paired);
  auto cause = paired.Cause();
  if (cause && base::Is(*cause, base::Unauthorized())) result = base::Unauthorized();
  paired.Cancel();
  // Joining here keeps the store and the client in use by one generation of loops at a time.
  loops.clear();
  return result;
}

ordered_json Agent::deviceInfo() const {
  ordered_json d;
  d["hostname"] = platform::HostName();
  d["os"] = "linux";
  d["arch"] = "amd64";
  d["agent_version"] = Version;
  d["capabilities"] = ordered_json{{"outputs", ordered_json::array()}, {"codecs", ordered_json::array()}};
  return d;
}

base::Time Agent::clockNowLocked() const { return clocks_.Now().Add(live_->clock.offset); }

void Agent::SetClocks(base::Clocks clocks) {
  std::lock_guard lk(mu_);
  clocks_ = std::move(clocks);
}

base::Time Agent::Now() {
  std::lock_guard lk(mu_);
  return clockNowLocked();
}

Clock Agent::clock() {
  std::lock_guard lk(mu_);
  return live_->clock;
}

void Agent::setClock(const Clock& c) {
  std::lock_guard lk(mu_);
  live_->clock = c;
}

void Agent::setNowPlaying(const std::string& output, const std::string& item, const std::string& m) {
  std::lock_guard lk(mu_);
  live_->playing[output] = item;
  live_->modes[output] = m;
}

std::string Agent::mode(const std::string& output) {
  std::lock_guard lk(mu_);
  auto it = live_->modes.find(output);
  return it == live_->modes.end() ? "" : it->second;
}

void Agent::noteSilence(const std::string& output) {
  std::lock_guard lk(mu_);
  live_->silences[output] += 1;
  auto t = clockNowLocked().UTC();
  live_->status["last_silence_at"] = base::FormatRFC3339(t);
}

void Agent::setStatus(const std::string& key, const json& value) {
  std::lock_guard lk(mu_);
  if (value.is_null()) {
    live_->status.erase(key);
  } else {
    live_->status[key] = value;
  }
}

void Agent::setAudioDevices(std::vector<AudioDevice> devices) {
  std::lock_guard lk(mu_);
  live_->devices = std::move(devices);
}

void Agent::setDownloads(const std::map<std::string, int>& counters) {
  std::lock_guard lk(mu_);
  live_->downloads = counters;
}

void Agent::setConnected(bool up) {
  std::lock_guard lk(mu_);
  live_->connected = up;
}

bool Agent::connected() {
  std::lock_guard lk(mu_);
  return live_->connected;
}

void Agent::setMutedUntil(base::Time t) {
  {
    std::lock_guard lk(mu_);
    live_->mutedUntil = t;
  }
  // The volume loops wait for the mute's end they knew: a new one must wake them.
  if (bc) bc->PokeVolume();
}

base::Time Agent::mutedUntil() {
  std::lock_guard lk(mu_);
  return live_->mutedUntil;
}

bool Agent::muted() {
  std::lock_guard lk(mu_);
  return clockNowLocked() < live_->mutedUntil;
}

void Agent::setManifestOK(base::Time t) {
  std::lock_guard lk(mu_);
  live_->manifestOK = t;
}

base::Time Agent::manifestOK() {
  std::lock_guard lk(mu_);
  return live_->manifestOK;
}

ordered_json Agent::statusSnapshot() {
  std::lock_guard lk(mu_);
  ordered_json s = ordered_json::object();
  s["agent_version"] = Version;
  s["now_playing"] = ordered_json::object();
  for (auto& [k, v] : live_->playing) s["now_playing"][k] = v;
  s["mode"] = ordered_json::object();
  for (auto& [k, v] : live_->modes) s["mode"][k] = v;
  s["silence_events"] = ordered_json::object();
  for (auto& [k, v] : live_->silences) s["silence_events"][k] = v;
  s["downloads"] = ordered_json::object();
  for (auto& [k, v] : live_->downloads) s["downloads"][k] = v;
  s["audio_devices"] = ordered_json::array();
  for (auto& d : live_->devices) s["audio_devices"].push_back({{"name", d.name}, {"description", d.description}});
  s["clock_skew_ms"] = -std::chrono::duration_cast<std::chrono::milliseconds>(live_->clock.offset).count();
  s["clock_corrected"] = !live_->clock.measuredAt.IsZero();
  for (auto& [k, v] : live_->status) s[k] = ordered_json::parse(v.dump());
  return s;
}

}  // namespace agent
