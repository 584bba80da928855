/*
 * Asks the server for a pairing code, publishes it in the log and in a file, and polls with the ID
 * and secret of that same answer until the status is "paired". The token, player ID and endpoints
 * then go to the store in one SetIdentity call. Failed polls are logged and repeated, except when
 * the code is gone or the context has ended.
 */
#include "agent/link/pairing.h"

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "platform/host.h"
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

nlohmann::ordered_json DeviceInfo(const std::string& version) {
  nlohmann::ordered_json d;
  d["hostname"] = platform::HostName();
  d["os"] = platform::kSystemName;
  d["arch"] = "amd64";
  d["agent_version"] = version;
  d["capabilities"] =
      nlohmann::ordered_json{{"outputs", nlohmann::ordered_json::array()}, {"codecs", nlohmann::ordered_json::array()}};
  return d;
}

base::Status Pairing::Run(const base::Context& ctx) {
  auto start = d_.api->PairStart(ctx, base::AnyJSON(DeviceInfo(d_.version)));
  if (!start) return start.error();
  d_.log->Info("PAIRING CODE — enter it in the admin to connect this player",
               {{"code", start->Code}, {"expires_in_s", static_cast<long long>(start->ExpiresIn)}});
  // A failed write only warns, because the code is already in the log.
  if (auto st = d_.store.DB().WriteFile(kCodeFile, start->Code + "\n"); !st) {
    d_.log->Warn("write pairing code file", {{"err", st.error()}});
  }
  // Lives until Run returns, so each exit below removes the file.
  CodeFileGuard guard{d_.store.DB()};

  for (;;) {
    // Waits before the first poll too. No wake queue is passed, so only the period or the end of
    // ctx finishes the wait.
    if (base::WaitFor(ctx, nullptr, p_.pollEvery) == base::WaitResult::Cancelled) return ctx.Err();
    auto poll = d_.api->PairPoll(ctx, start->PairingID, start->PollSecret);
    if (!poll) {
      if (base::Is(poll.error(), base::PairingGone())) return base::Error("code expired");
      if (ctx.Cancelled()) return ctx.Err();
      d_.log->Warn("pairing poll", {{"err", poll.error()}});
      continue;
    }
    if (poll->Status != "paired") continue;
    // "paired" is logged and Ok returned only after the identity is stored.
    if (auto st = d_.store.SetIdentity(poll->DeviceToken, poll->PlayerID, poll->Endpoints); !st) {
      return st.error().Wrap("store identity");
    }
    d_.log->Info("paired", {{"player_id", poll->PlayerID}});
    return base::Ok();
  }
}

}  // namespace agent
