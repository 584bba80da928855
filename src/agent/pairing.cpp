/*
 * Pairs the player: it requests a code, shows it in the log and in a file, polls until the server
 * reports "paired", and then stores the token, the player ID and the endpoints. A failed poll is
 * logged and tried again, unless the code is gone or the context has ended.
 */
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/server_link.h"
#include "client/client.h"
#include "state/state.h"

namespace agent {

namespace {
constexpr std::string_view kCodeFile = "pairing-code.txt";

// Removes the code file however pairing ends.
struct CodeFileGuard {
  state::State& st;
  ~CodeFileGuard() { st.RemoveFile(kCodeFile); }
};
}  // namespace

base::Status pair(Agent& a, const base::Context& ctx, const LinkPeriods& p) {
  auto start = a.Client->PairStart(ctx, base::AnyJSON(a.deviceInfo()));
  if (!start) return start.error();
  a.Log->Info("PAIRING CODE — enter it in the admin to connect this player",
              {{"code", start->Code}, {"expires_in_s", static_cast<long long>(start->ExpiresIn)}});
  (void)a.State->WriteFile(kCodeFile, start->Code + "\n");
  // Removes the file on each return below, including the error returns.
  CodeFileGuard guard{*a.State};

  for (;;) {
    // Sleep returns false once ctx ends, which is the way out while the code is pending.
    if (!ctx.Sleep(p.pollEvery)) return ctx.Err();
    auto poll = a.Client->PairPoll(ctx, start->PairingID, start->PollSecret);
    if (!poll) {
      if (base::Is(poll.error(), base::PairingGone())) return base::Error("code expired");
      if (ctx.Cancelled()) return ctx.Err();
      a.Log->Warn("pairing poll", {{"err", poll.error()}});
      continue;
    }
    if (poll->Status != "paired") continue;
    // Stays null when the answer has no endpoints, so the text "null" then replaces a list stored
    // earlier.
    nlohmann::json endpoints = nullptr;
    if (poll->Endpoints) endpoints = *poll->Endpoints;
    if (auto st = a.State->Set("device_token", poll->DeviceToken); !st) return st;
    if (auto st = a.State->Set("player_id", poll->PlayerID); !st) return st;
    if (auto st = a.State->Set("endpoints", endpoints.dump()); !st) return st;
    a.Log->Info("paired", {{"player_id", poll->PlayerID}});
    return base::Ok();
  }
}

}  // namespace agent
