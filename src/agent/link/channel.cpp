#include "agent/link/channel.h"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "agent/agent.h"
#include "agent/commands/commands.h"
#include "agent/link/server_link.h"
#include "agent/playback/broadcaster.h"
#include "base/json.h"
#include "client/ws.h"
#include "protocol/codec.h"
#include "state/state.h"

namespace agent {

using nlohmann::ordered_json;

namespace {

std::mt19937_64& rng() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

// A uniformly random duration in [0, bound).
base::Duration below(base::Duration bound) {
  if (bound.count() <= 0) return base::Duration{0};
  std::uniform_int_distribution<int64_t> d(0, bound.count() - 1);
  return base::Duration{d(rng())};
}

std::string encode(const protocol::Message& m) { return protocol::ToJSON(m).dump(); }

// Delays each manifest notice by a random time below the bound, then wakes the manifest loop;
// notices that arrive while one is waiting are folded into it.
class NoticeTimer {
 public:
  NoticeTimer(Agent& a, const base::Context& ctx, base::Duration bound)
      : thread_([&a, ctx, bound, this] {
          while (base::Wait(ctx, &notices_, base::SteadyTime::max()) == base::WaitResult::Woken) {
            if (!ctx.Sleep(below(bound))) return;
            a.Wake().syncNow.Poke();
          }
        }) {}
  void notice() { notices_.Poke(); }

 private:
  base::WakeQueue notices_;
  std::jthread thread_;  // last: started after the queue exists
};

// Runs the connection's commands one at a time, in the order they came, on a task of its own, so
// that reading goes on meanwhile (pings, notices, further commands). A failed acknowledgement
// ends the connection.
class CommandRunner {
 public:
  CommandRunner(Agent& a, client::WSConn& conn, const base::Context& cctx)
      : a_(a), conn_(conn), cctx_(cctx), thread_([this] { run(); }) {}
  ~CommandRunner() {
    cctx_.Cancel();
    thread_.join();
  }

  void push(protocol::Message cmd) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(cmd));
    }
    pending_.Poke();
  }
  // Why the runner ended the connection, if it did; read after the runner was destroyed or
  // the connection's context ended.
  std::optional<base::Error> failed() {
    std::lock_guard lk(mu_);
    return failed_;
  }

 private:
  void run() {
    while (base::Wait(cctx_, &pending_, base::SteadyTime::max()) == base::WaitResult::Woken) {
      for (;;) {
        protocol::Message in;
        {
          std::lock_guard lk(mu_);
          if (queue_.empty()) break;
          in = std::move(queue_.front());
          queue_.pop_front();
        }
        if (!answer(in)) return;
      }
    }
  }

  // Runs one command and sends its acknowledgement; false once the connection is to end.
  bool answer(const protocol::Message& in) {
    auto res = execute(a_, cctx_, in.Name, in.Args, *in.CmdID);
    protocol::Message ack;
    ack.T = "ack";
    ack.CmdID = in.CmdID;
    ack.OK = res.ok;
    ack.Result = res.result;
    if (auto st = conn_.Write(cctx_, encode(ack)); !st) {
      {
        std::lock_guard lk(mu_);
        failed_ = st.error();
      }
      cctx_.Cancel(st.error());
      return false;
    }
    const auto& r = res.result.Value();
    bool restarting = r.is_object() && r.contains("restarting") && r["restarting"] == true;
    if (res.ok && (in.Name == "restart" || restarting)) {
      a_.Log()->Info("restart requested: exiting for the service manager to start a fresh process",
                     {{"command", in.Name}});
      a_.RequestStop(in.Name == "restart" ? StopCause::Restart : StopCause::Update);
      return false;
    }
    return true;
  }

  Agent& a_;
  client::WSConn& conn_;
  base::Context cctx_;
  base::WakeQueue pending_;
  std::mutex mu_;
  std::deque<protocol::Message> queue_;  // guarded by mu_
  std::optional<base::Error> failed_;    // guarded by mu_
  std::thread thread_;                   // last: started once the rest exists
};

base::Status readLoop(client::WSConn& conn, const base::Context& cctx, NoticeTimer& manifestNotices,
                      CommandRunner& commands);

}  // namespace

base::Duration Backoff::next(base::Duration lasted) {
  base::Duration bound = lasted > p_.longConnection ? p_.firstCap : cap_;
  cap_ = std::min(2 * bound, p_.maxCap);
  return bound;
}

base::Status channelLoop(Agent& a, const base::Context& ctx, const ChannelPeriods& p) {
  Backoff backoff(p);
  for (uint64_t attempt = 0; !ctx.Cancelled(); ++attempt) {
    auto urls = endpoints(a);
    std::uniform_int_distribution<uint64_t> pick(0, urls.size() - 1);
    const std::string& url = urls[(attempt + pick(rng())) % urls.size()];
    auto start = std::chrono::steady_clock::now();
    auto st = session(a, ctx, url, p);
    if (!st && base::Is(st.error(), base::Unauthorized())) return st;
    if (ctx.Cancelled()) break;
    base::Duration wait = below(backoff.next(std::chrono::steady_clock::now() - start));
    a.Log()->Info("command channel down, reconnecting", {{"endpoint", url},
                                                         {"in", std::chrono::round<std::chrono::milliseconds>(wait)},
                                                         {"err", st ? base::Error("closed") : st.error()}});
    if (!ctx.Sleep(wait)) break;
  }
  return ctx.Err();
}

base::Status session(Agent& a, const base::Context& ctx, const std::string& url, const ChannelPeriods& p) {
  // An unreadable token is a failed attempt, not an empty one: the server's refusal would end the
  // pairing.
  auto token = a.Store().DeviceToken();
  if (!token) return token.error();
  client::WSOptions opts{.handshakeLimit = p.handshakeLimit, .writeLimit = p.writeLimit, .maxMessage = p.maxMessage};
  auto dialed = client::WSConn::Dial(ctx, url, {{"Authorization", "Bearer " + *token}}, opts);
  if (!dialed) return dialed.error();
  auto& conn = **dialed;
  base::Context cctx = ctx.WithCancel();
  a.Log()->Info("command channel up", {{"endpoint", url}});
  a.Status().SetConnected(true);
  struct Down {
    Agent& a;
    base::Context c;
    ~Down() {
      c.Cancel();
      a.Status().SetConnected(false);
    }
  } down{a, cctx};

  protocol::Message hello;
  hello.T = "hello";
  hello.Version = a.Version();
  hello.Capabilities = base::AnyJSON(a.DeviceInfo()["capabilities"]);
  if (auto st = conn.Write(cctx, encode(hello)); !st) return st;

  std::optional<base::Error> heartbeatFailed;  // written by the heartbeat task, read after joining it
  std::jthread heartbeats([&] {
    while (cctx.Sleep(p.heartbeat)) {
      protocol::Message hb;
      hb.T = "heartbeat";
      hb.Status = base::AnyJSON(a.Status().Snapshot());
      if (auto st = conn.Write(cctx, encode(hb)); !st) {
        heartbeatFailed = st.error().Wrap("heartbeat");
        cctx.Cancel(*heartbeatFailed);
        return;
      }
    }
  });
  NoticeTimer manifestNotices(a, cctx, p.manifestDelay);
  std::optional<base::Error> ackFailed;
  base::Status ended = base::Ok();
  {
    CommandRunner commands(a, conn, cctx);
    ended = readLoop(conn, cctx, manifestNotices, commands);
    // The tasks above wait on the connection's context: it ends before they are joined.
    cctx.Cancel();
    heartbeats.join();
    ackFailed = commands.failed();
  }
  // A failed heartbeat or acknowledgement also fails the read, and the read's error would hide
  // why; a refused token still wins.
  for (const auto& why : {heartbeatFailed, ackFailed}) {
    if (why && !ended && !base::Is(ended.error(), base::Unauthorized())) ended = *why;
  }
  return ended;
}

namespace {

base::Status readLoop(client::WSConn& conn, const base::Context& cctx, NoticeTimer& manifestNotices,
                      CommandRunner& commands) {
  for (;;) {
    auto msg = conn.Read(cctx);
    if (!msg) return msg.error();
    if (msg->binary) continue;
    auto j = base::json::Parse(msg->data);
    if (!j) continue;
    protocol::Message in;
    if (!protocol::FromJSON(*j, in)) continue;
    if (in.T == "manifest") {
      manifestNotices.notice();
      continue;
    }
    if (in.T == "cmd" && in.CmdID) commands.push(std::move(in));
  }
}

}  // namespace

void UseChannel(Agent& a, ChannelPeriods p) {
  a.Loops().channelLoop = [&a, p](const base::Context& ctx) { return channelLoop(a, ctx, p); };
}

}  // namespace agent
