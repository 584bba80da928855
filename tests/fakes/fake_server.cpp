#include "fakes/fake_server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/time.h"

namespace fakes {

namespace {

// Goes through unsigned char because tolower is undefined for negative values, which a plain char
// can hold.
std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

Reply json(int status, const nlohmann::ordered_json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// An answer with neither body nor content type: with both empty, serve sets no content at all.
Reply empty(int status) {
  Reply r;
  r.status = status;
  r.contentType.clear();
  return r;
}

}  // namespace

// Finds a header whatever the case of name, since serve stores the keys in lower case. A missing
// header and an empty one both give "".
std::string RecordedRequest::Header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Workers run serve while the test calls the setters, so all that changes after the start is under
// mu. The mutex is not recursive: nothing that holds it may call pause, scripted or authorized,
// which lock it themselves. The port needs no lock, being set before the listening thread starts.
struct FakeServer::Impl {
  httplib::Server svr;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;                            // guarded by mu
  std::vector<RecordedRequest> requests;            // guarded by mu
  std::map<std::string, Handler> handlers;          // guarded by mu; key "METHOD path"
  std::map<std::string, std::deque<Reply>> queued;  // guarded by mu
  std::string token;                                // guarded by mu
  PairingScript pairing;                            // guarded by mu
  struct PendingPairing {
    std::string secret;
    int polls = 0;
  };
  std::map<std::string, PendingPairing> pairings;  // guarded by mu
  int pairingSeq = 0;                              // guarded by mu
  std::string manifest = "{}";                     // guarded by mu
  std::string etag;                                // guarded by mu
  std::map<std::string, std::string> media;        // guarded by mu
  std::function<base::Time()> clock;               // guarded by mu
  std::vector<TimeStep> timeSteps;                 // guarded by mu
  size_t timeIndex = 0;                            // guarded by mu

  // Sleeps for d unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    // wait_for gives the predicate's value, so a full sleep yields false, turned here into true.
    return !stopCv.wait_for(lk, d, [&] { return stopping; });
  }

  static std::string key(const std::string& method, const std::string& path) { return method + " " + path; }

  // The scripted reply for a request, if a test scripted one.
  std::optional<Reply> scripted(const RecordedRequest& r) {
    // Copied under the lock but called after it is released, so that a handler may call the
    // server's own methods, such as SetManifest, without a deadlock.
    Handler h;
    {
      std::lock_guard lk(mu);
      auto q = queued.find(key(r.method, r.path));
      // Each queued reply serves one request. An emptied queue stays in the map, and the request
      // falls through to the handlers.
      if (q != queued.end() && !q->second.empty()) {
        Reply rep = std::move(q->second.front());
        q->second.pop_front();
        return rep;
      }
      auto it = handlers.find(key(r.method, r.path));
      if (it == handlers.end()) {
        // Prefix routes: the longest registered "METHOD /dir/" that the path starts with.
        size_t best = 0;
        // With "GET /a/" and "GET /a/b/" registered, a request for /a/b/c takes the second. The
        // key includes the method, so a POST does not match either.
        for (auto& [k, v] : handlers) {
          if (k.back() != '/' || k.size() <= best) continue;
          if (key(r.method, r.path).starts_with(k)) {
            best = k.size();
            h = v;
          }
        }
      } else {
        h = it->second;
      }
    }
    // An empty handler counts as none and leaves the request to the built-in answers.
    if (h) return h(r);
    return std::nullopt;
  }

  // An empty token means that no authorization is asked for, the state until SetToken or a
  // completed pairing sets one.
  bool authorized(const RecordedRequest& r) {
    std::lock_guard lk(mu);
    return token.empty() || r.Header("authorization") == "Bearer " + token;
  }

  // The order matters: the pairing calls come before the token check, since a client has no token
  // until it is paired. An unknown path under /agent/ gives 401 without the token and 404 with it.
  Reply builtIn(const RecordedRequest& r) {
    if (r.method == "POST" && r.path == "/agent/pair/start") return pairStart(r);
    if (r.method == "POST" && r.path == "/agent/pair/poll") return pairPoll(r);
    if (r.path.starts_with("/agent/") && !authorized(r)) return json(401, {{"error", "unauthorized"}});
    if (r.method == "GET" && r.path == "/agent/manifest") return manifestReply(r);
    if (r.method == "GET" && r.path.starts_with("/agent/media/")) return mediaReply(r);
    if (r.method == "GET" && r.path == "/agent/time") return timeReply();
    if (r.method == "POST" && r.path == "/agent/playlog") return playlogReply(r);
    if (r.method == "POST" && r.path.starts_with("/agent/screenshots/")) return empty(204);
    return json(404, {{"error", "not_found"}});
  }

  // Numbers the pairings, so the first gets "pairing-1" with "secret-1". The displayed code comes
  // from the script and is the same for each of them.
  Reply pairStart(const RecordedRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return json(400, {{"error", "bad_request"}});
    std::lock_guard lk(mu);
    std::string id = "pairing-" + std::to_string(++pairingSeq);
    std::string secret = "secret-" + std::to_string(pairingSeq);
    pairings[id] = PendingPairing{secret, 0};
    return json(
        pairing.startStatus,
        {{"pairing_id", id}, {"code", pairing.code}, {"poll_secret", secret}, {"expires_in", pairing.expiresIn}});
  }

  // Counts the polls of one pairing against the script as it stands now, so a later SetPairing
  // also affects pairings already begun.
  Reply pairPoll(const RecordedRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return json(400, {{"error", "bad_request"}});
    std::string id = body.value("pairing_id", "");
    std::string secret = body.value("poll_secret", "");
    std::lock_guard lk(mu);
    auto it = pairings.find(id);
    // An unknown id and a wrong secret look the same to the client, and neither counts as a poll.
    if (it == pairings.end() || it->second.secret != secret) return json(404, {{"error", "not_found"}});
    // With pollsUntilPaired at 3, polls 1 and 2 are pending and the third pairs. At 0 or 1 the
    // first poll pairs.
    if (++it->second.polls < pairing.pollsUntilPaired) return json(200, {{"status", "pending"}});
    // A pairing succeeds once: another poll with the same id gets 404.
    pairings.erase(it);
    token = pairing.token;
    nlohmann::ordered_json ans = {
        {"status", "paired"}, {"device_token", pairing.token}, {"player_id", pairing.playerID}};
    if (pairing.endpoints) {
      ans["endpoints"] = *pairing.endpoints;
    } else {
      ans["endpoints"] = nullptr;
    }
    return json(200, ans);
  }

  Reply manifestReply(const RecordedRequest& r) {
    std::lock_guard lk(mu);
    std::string inm = r.Header("if-none-match");
    // The tag must match exactly, quotes included. Without a tag set, the manifest is sent in full
    // each time.
    if (!etag.empty() && inm == etag) {
      Reply rep = empty(304);
      rep.headers.emplace_back("ETag", etag);
      return rep;
    }
    Reply rep;
    rep.body = manifest;
    if (!etag.empty()) rep.headers.emplace_back("ETag", etag);
    return rep;
  }

  // Serves the whole file or an open-ended range, "bytes=N-", as a resumed download asks for.
  // Other forms, such as "bytes=0-99", get 400.
  Reply mediaReply(const RecordedRequest& r) {
    std::string sha = r.path.substr(std::string("/agent/media/").size());
    std::lock_guard lk(mu);
    auto it = media.find(sha);
    if (it == media.end()) return json(404, {{"error", "not_found"}});
    const std::string& data = it->second;
    Reply rep;
    rep.contentType = "application/octet-stream";
    std::string range = r.Header("range");
    if (range.empty()) {
      rep.body = data;
      return rep;
    }
    size_t from = 0;
    if (!range.starts_with("bytes=") || range.back() != '-') return json(400, {{"error", "bad_range"}});
    try {
      // Takes the digits between "bytes=" and the final dash: "bytes=500-" has 10 characters, so 3
      // are read from position 6. "bytes=-" leaves an empty string, which stoull rejects by
      // throwing.
      from = std::stoull(range.substr(6, range.size() - 7));
    } catch (const std::exception&) {
      return json(400, {{"error", "bad_range"}});
    }
    if (from >= data.size()) {
      Reply bad = empty(416);
      bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(data.size()));
      return bad;
    }
    // The HTTP library cuts the body to the request's range and writes Content-Range itself.
    rep.status = 206;
    rep.body = data;
    return rep;
  }

  // Splits the step's delay around the reading of the clock, like a network with equal travel
  // times each way.
  Reply timeReply() {
    TimeStep step;
    std::function<base::Time()> now;
    {
      std::lock_guard lk(mu);
      if (!timeSteps.empty()) {
        // The last step repeats once the list is used up: with two steps, the third request has
        // index 2, clamped to 1. With no steps the default one applies.
        step = timeSteps[std::min(timeIndex, timeSteps.size() - 1)];
        ++timeIndex;
      }
      now = clock ? clock : [] { return base::Now(); };
    }
    auto half = step.delay / 2;
    pause(half);
    Reply rep = json(200, {{"now", base::FormatRFC3339Nano(now().UTC().Add(step.offset))}});
    // The second half is left to serve. Subtracting, rather than halving again, keeps the total
    // exact: 101 ms becomes 50 and 51.
    rep.delay = step.delay - half;
    return rep;
  }

  // Accepts each entry with a string event_id, in the order sent and with duplicates kept. Other
  // entries appear in neither list.
  Reply playlogReply(const RecordedRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_array()) return json(400, {{"error", "bad_request"}});
    nlohmann::ordered_json accepted = nlohmann::ordered_json::array();
    for (const auto& e : body) {
      if (e.is_object() && e.contains("event_id") && e["event_id"].is_string())
        accepted.push_back(e["event_id"].get<std::string>());
    }
    return json(200, {{"accepted", accepted}, {"rejected", nlohmann::ordered_json::array()}});
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    r.at = std::chrono::steady_clock::now();
    for (const auto& [k, v] : req.headers) r.headers[lower(k)] = v;
    {
      // Recorded before the answer is made, so a test can see a request whose reply is still
      // delayed or stalled.
      std::lock_guard lk(mu);
      requests.push_back(r);
    }
    Reply rep;
    if (auto s = scripted(r)) {
      rep = std::move(*s);
    } else {
      rep = builtIn(r);
    }
    // A server that stops during the delay answers 503 in place of the reply.
    if (rep.delay.count() > 0 && !pause(rep.delay)) {
      res.status = 503;
      return;
    }
    res.status = rep.status;
    for (const auto& [k, v] : rep.headers) res.set_header(k, v);
    if (!rep.cutAfter && !rep.stallAfter) {
      if (!rep.body.empty() || !rep.contentType.empty()) res.set_content(rep.body, rep.contentType);
      return;
    }
    // Declare the whole length, then send only part of it.
    auto body = std::make_shared<std::string>(std::move(rep.body));
    // cutAfter wins if both are set. A limit beyond the body's length sends it whole.
    size_t sendable = std::min(body->size(), rep.cutAfter ? *rep.cutAfter : *rep.stallAfter);
    bool stall = !rep.cutAfter;
    // The provider runs after serve has returned, so it shares ownership of the body.
    res.set_content_provider(body->size(), rep.contentType.empty() ? "application/octet-stream" : rep.contentType,
                             [this, body, sendable, stall](size_t offset, size_t, httplib::DataSink& sink) {
                               // With a body of 100 bytes and a limit of 40, the client is told
                               // 100 and gets 40. The next call comes with offset 40 and goes past
                               // this branch.
                               if (offset < sendable) {
                                 return sink.write(body->data() + offset, sendable - offset);
                               }
                               if (stall) {
                                 std::unique_lock lk(mu);
                                 stopCv.wait(lk, [&] { return stopping; });
                               }
                               // Returning false makes the library give up the answer and close
                               // the connection, so the client sees a body cut short.
                               return false;
                             });
  }
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  auto* im = impl_.get();
  // A stalled or delayed reply holds its worker thread, so the pool has to be large enough to
  // serve other requests meanwhile.
  im->svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // httplib writes an answer's headers and body separately; with Nagle's algorithm on, the body
  // then waits for the client's delayed ACK of the headers (40 ms on Linux), which real servers
  // avoid by turning it off.
  im->svr.set_tcp_nodelay(true);
#ifdef _WIN32
  // Wine's WinHTTP keeps a closed session's connection open, and the server's stop waits for
  // each connection's keep-alive to run out.
  im->svr.set_keep_alive_timeout(1);
#endif
  auto h = [im](const httplib::Request& req, httplib::Response& res) { im->serve(req, res); };
  im->svr.Get(".*", h);
  im->svr.Post(".*", h);
  im->svr.Put(".*", h);
  im->svr.Delete(".*", h);
  im->port = im->svr.bind_to_any_port("127.0.0.1");
  if (im->port <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  im->thread = std::thread([im] { im->svr.listen_after_bind(); });
  while (!im->svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping is set and announced first: workers asleep in pause or in a stalled body would
// otherwise keep the listening thread, which waits for its pool, from ending, and join would hang.
FakeServer::~FakeServer() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeServer::Port() const { return impl_->port; }

// A path ending in "/" also covers what lies below it. A second handler for the same method and
// path replaces the first.
void FakeServer::Handle(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lk(impl_->mu);
  impl_->handlers[Impl::key(method, path)] = std::move(h);
}

// Adds to replies still waiting under the same key, and these go before any handler.
void FakeServer::Queue(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lk(impl_->mu);
  auto& q = impl_->queued[Impl::key(method, path)];
  for (auto& r : replies) q.push_back(std::move(r));
}

void FakeServer::SetToken(const std::string& token) {
  std::lock_guard lk(impl_->mu);
  impl_->token = token;
}

std::string FakeServer::Token() const {
  std::lock_guard lk(impl_->mu);
  return impl_->token;
}

void FakeServer::SetPairing(PairingScript p) {
  std::lock_guard lk(impl_->mu);
  impl_->pairing = std::move(p);
}

// Body and tag change under one lock, so no request gets the new body with the old tag.
void FakeServer::SetManifest(const std::string& body, const std::string& etag) {
  std::lock_guard lk(impl_->mu);
  impl_->manifest = body;
  impl_->etag = etag;
}

// The bytes are not checked against sha256, which serves only as the name in the path.
void FakeServer::SetMedia(const std::string& sha256, const std::string& bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->media[sha256] = bytes;
}

void FakeServer::SetClock(std::function<base::Time()> now) {
  std::lock_guard lk(impl_->mu);
  impl_->clock = std::move(now);
}

void FakeServer::SetTime(std::vector<TimeStep> steps) {
  std::lock_guard lk(impl_->mu);
  impl_->timeSteps = std::move(steps);
  impl_->timeIndex = 0;
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeServer::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    // "/agent/media/" finds every request below it, while "/agent/media" finds just that exact
    // path.
    const bool below = path.ends_with('/') && r.path.starts_with(path);
    if (r.method == method && (r.path == path || below)) out.push_back(r);
  }
  return out;
}

size_t FakeServer::Count(std::string_view method, std::string_view path) const { return Requests(method, path).size(); }

void FakeServer::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

}  // namespace fakes
