/*
 * Runs the manifest loop: each pass syncs the clock, asks for the manifest with the stored token
 * and entity tag, stores a changed one and wakes the loops that use it. A refused token or an
 * ended context leaves the loop, while other errors are logged and left to the next pass.
 * UseServerLink installs this loop, pairing and the clock load as the agent's activities.
 */
#include <nlohmann/json.hpp>

#include <random>

#include "agent/agent.h"
#include "agent/manifest_store.h"
#include "agent/server_link.h"
#include "client/client.h"
#include "platform/memory.h"
#include "protocol/manifest.h"
#include "state/state.h"

namespace agent {

namespace {

// 10 minutes plus a fresh random extra each time, so that many players spread their requests.
base::Duration nextWait(const LinkPeriods& p) {
  // One generator per thread, seeded at its first use, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  base::Duration extra{0};
  // With no jitter the upper bound would be -1, below the lower one, which the distribution does
  // not allow. Both bounds are inclusive, so the -1 keeps the extra below the jitter.
  if (p.manifestJitter.count() > 0) {
    std::uniform_int_distribution<int64_t> d(0, p.manifestJitter.count() - 1);
    extra = base::Duration(d(rng));
  }
  return p.manifestEvery + extra;
}

// A missing key gives "" and leaves err alone; a failed read gives "" and sets err. Callers
// therefore test err and not the text.
std::string kv(Agent& a, const char* key, base::Status& err) {
  auto v = a.State->Get(key);
  if (!v) {
    err = v.error();
    return "";
  }
  return v->value_or("");
}

}  // namespace

base::Status refreshManifest(Agent& a, const base::Context& ctx) {
  base::Status err = base::Ok();
  std::string token = kv(a, "device_token", err);
  if (!err) return err;
  std::string etag = kv(a, "manifest_etag", err);
  if (!err) return err;

  auto ans = a.Client->Manifest(ctx, token, etag);
  if (!ans) return ans.error();
  if (ans->notModified) {
    a.Log->Debug("manifest unchanged", {{"etag", etag}});
    return base::Ok();
  }
  // A body that does not decode ends the pass here, before the endpoints and the emergency pool
  // are touched or a loop is woken.
  auto stored = a.Manifests->Store(ans->body, ans->etag);
  if (!stored) return stored.error();
  ans->body = std::string();
  const auto& m = *stored;
  // An empty list leaves the stored endpoints as they were.
  if (!m->Endpoints.empty()) (void)a.State->Set("endpoints", nlohmann::json(m->Endpoints).dump());
  storeEmergency(a, *m);
  // The fetch and the store leave tens of megabytes free that the allocator would otherwise keep.
  platform::ReleaseFreeMemory();

  a.Log->Info("manifest updated", {{"etag", ans->etag},
                                   {"zone_id", m->ZoneID ? base::RawJSON{base::JSONString(m->ZoneID->String())}
                                                         : base::RawJSON{"null"}},
                                   {"outputs", m->Outputs.size()},
                                   {"music", m->Music.size()},
                                   {"campaigns", m->Campaigns.size()},
                                   {"emergency", m->Emergency.size()},
                                   {"assets", m->Assets.size()}});
  // Poked after everything is stored, so the woken loops find the new manifest. An unchanged one
  // returned earlier and wakes neither.
  a.rebuildNow.Poke();
  a.fetchNow.Poke();
  return base::Ok();
}

base::Status manifestLoop(Agent& a, const base::Context& ctx, const LinkPeriods& p) {
  for (;;) {
    // A failed clock sync does not hold back the manifest fetch below.
    if (auto st = syncClock(a, ctx, p); !st) {
      if (base::Is(st.error(), base::Unauthorized())) return st;
      if (ctx.Cancelled()) return ctx.Err();
      a.Log->Warn("clock sync", {{"err", st.error()}});
    }
    if (auto st = refreshManifest(a, ctx); !st) {
      if (base::Is(st.error(), base::Unauthorized())) return st;
      if (ctx.Cancelled()) return ctx.Err();
      a.Log->Warn("manifest", {{"err", st.error()}});
    } else {
      // Also reached when the manifest is unchanged, since refreshManifest returns Ok for that.
      a.setManifestOK(base::Now());
      a.updateNow.Poke();
    }
    if (base::WaitFor(ctx, &a.syncNow, nextWait(p)) == base::WaitResult::Cancelled) return ctx.Err();
  }
}

std::vector<std::string> endpoints(Agent& a) {
  auto v = a.State->Get("endpoints");
  // A failed read and a missing key both become "".
  std::string stored = v ? v->value_or("") : "";
  return client::Endpoints(a.Client->BaseURL(), stored);
}

void UseServerLink(Agent& a, LinkPeriods p) {
  // The periods are captured by value because the callbacks outlive this call; the agent is
  // captured by reference and must outlive them.
  a.activities.pair = [&a, p](const base::Context& ctx) { return pair(a, ctx, p); };
  a.activities.loadClock = [&a, p](const base::Context&) {
    loadClock(a, p);
    return base::Ok();
  };
  a.activities.manifestLoop = [&a, p](const base::Context& ctx) { return manifestLoop(a, ctx, p); };
}

}  // namespace agent
