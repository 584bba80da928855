/*
 * Repeats one pass until it is cancelled or the server refuses the token: sync the clock, refresh
 * the manifest, then wait for the period to run out or for syncNow. A refresh sends the stored
 * ETag, stores a changed manifest with its endpoints and emergency pool, and then wakes the loops
 * that depend on it. Other errors are logged and the next pass tries again after the usual wait.
 */
#include "agent/link/manifest_loop.h"

#include <random>

#include "agent/link/manifest_store.h"
#include "agent/live_status.h"
#include "agent/playback/emergency.h"
#include "base/json.h"
#include "client/client.h"
#include "platform/memory.h"
#include "protocol/manifest.h"

namespace agent {

// The period plus a fresh random extra each time, so that many players spread their requests.
base::Duration ManifestLoop::nextWait() const {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  base::Duration extra{0};
  // A jitter of zero must skip the distribution, whose upper bound would otherwise be -1, below
  // its lower bound.
  if (p_.jitter.count() > 0) {
    std::uniform_int_distribution<int64_t> dist(0, p_.jitter.count() - 1);
    extra = base::Duration(dist(rng));
  }
  return p_.every + extra;
}

base::Status ManifestLoop::Refresh(const base::Context& ctx) {
  auto token = d_.store.DeviceToken();
  if (!token) return token.error();
  auto etag = d_.store.ManifestETag();
  if (!etag) return etag.error();

  auto ans = d_.api->Manifest(ctx, *token, *etag);
  if (!ans) return ans.error();
  // An unchanged manifest wakes neither the rebuild nor the downloads, but it counts as success,
  // so Run still records the time and pokes updateNow.
  if (ans->notModified) {
    d_.log->Debug("manifest unchanged", {{"etag", *etag}});
    return base::Ok();
  }
  auto stored = d_.manifests->Store(ans->body, ans->etag);
  if (!stored) return stored.error();
  // The body is dropped once stored so that its memory is already free when ReleaseFreeMemory runs
  // below; ans->etag is still needed for the log.
  ans->body = std::string();
  const auto& m = *stored;
  if (!m->Endpoints.empty()) {
    if (auto st = d_.store.SetEndpoints(m->Endpoints); !st) d_.log->Warn("store endpoints", {{"err", st.error()}});
  }
  // The stored pool stays when the manifest has nothing playable.
  if (auto entries = emergencyEntries(*m); !entries.empty()) {
    if (auto st = d_.store.SetEmergency(entries); !st) d_.log->Warn("store emergency pool", {{"err", st.error()}});
  }
  // The fetch and the store leave tens of megabytes free that the allocator would otherwise keep.
  platform::ReleaseFreeMemory();

  d_.log->Info("manifest updated",
               {{"etag", ans->etag},
                {"zone_id", m->ZoneID ? base::RawJSON{base::JSONString(m->ZoneID->String())} : base::RawJSON{"null"}},
                {"outputs", m->Outputs.size()},
                {"music", m->Music.size()},
                {"campaigns", m->Campaigns.size()},
                {"emergency", m->Emergency.size()},
                {"assets", m->Assets.size()}});
  // These pokes come last so that the woken loops find the new manifest, and the endpoints and
  // pool if their writes succeeded, already in place.
  d_.wakes->rebuildNow.Poke();
  d_.wakes->fetchNow.Poke();
  return base::Ok();
}

base::Status ManifestLoop::Run(const base::Context& ctx) {
  for (;;) {
    // A failed clock sync does not hold back the manifest: unless the token was refused or the
    // context ended, the refresh still runs with the offset already in use.
    if (auto st = clock_.Sync(ctx); !st) {
      if (base::Is(st.error(), base::Unauthorized())) return st;
      if (ctx.Cancelled()) return ctx.Err();
      d_.log->Warn("clock sync", {{"err", st.error()}});
    }
    if (auto st = Refresh(ctx); !st) {
      if (base::Is(st.error(), base::Unauthorized())) return st;
      if (ctx.Cancelled()) return ctx.Err();
      d_.log->Warn("manifest", {{"err", st.error()}});
    } else {
      d_.status->SetManifestOK(d_.clocks.Now());
      d_.wakes->updateNow.Poke();
    }
    if (base::WaitFor(ctx, &d_.wakes->syncNow, nextWait()) == base::WaitResult::Cancelled) return ctx.Err();
  }
}

}  // namespace agent
