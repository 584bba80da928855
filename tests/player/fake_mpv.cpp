// The fake mpv's portable part: what it answers and records.
#include "fake_mpv.h"

#include <fstream>

namespace testutil {

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

void FakeMpv::handle(int fd, const std::string& line) {
  Request r;
  r.line = line;
  // With exceptions off, a line that is not JSON gives a discarded value. It is no object, so the
  // request keeps ID 0 and an empty name and is still recorded.
  r.json = nlohmann::json::parse(line, nullptr, false);
  if (r.json.is_object()) {
    if (auto it = r.json.find("request_id"); it != r.json.end() && it->is_number_integer()) r.id = it->get<int64_t>();
    if (auto it = r.json.find("command"); it != r.json.end() && it->is_array() && !it->empty() && (*it)[0].is_string())
      r.name = (*it)[0].get<std::string>();
  }
  // The player chooses mpv's events and subscribes to its error messages on every connection;
  // mpv acknowledges each at once, and the tests look at the commands that follow.
  if (r.name == "request_log_messages" || r.name == "disable_event" || r.name == "enable_event") {
    // Sent before the line is recorded, so these set-up commands do not appear in lines() or
    // NextRequest and the tests can count exact lines.
    const std::string ack = R"({"request_id":0,"error":"success"})"
                            "\n";
    write(fd, ack);
    return;
  }
  std::unique_lock lk(mu_);
  lines_.push_back(line);
  // A request without an ID, such as {"command":["quit"]}, is queued even while auto-reply is on;
  // a test fetches it with NextRequest.
  if (!autoReply_ || r.id == 0) {
    queue_.push_back(std::move(r));
    cv_.notify_all();
    return;
  }
  std::string data = answers_.count(r.name) ? answers_[r.name] : "null";
  bool hangUp = hangUp_;
  // Released before writing and hanging up: hangUp may take mu_ itself, and a std::mutex cannot be
  // locked twice by one thread.
  lk.unlock();
  std::string out = R"({"data":)" + data + R"(,"request_id":)" + std::to_string(r.id) + R"(,"error":"success"})" + "\n";
  write(fd, out);
  if (hangUp) {
    this->hangUp(fd);
    // Counted after the hang-up, so a test that sees the count knows the connection has already
    // been ended.
    std::lock_guard g(mu_);
    ++hangUps_;
  }
}

void FakeMpv::SetAutoReply(bool on) {
  std::lock_guard lk(mu_);
  autoReply_ = on;
}

void FakeMpv::SetAnswer(const std::string& command, const std::string& dataJson) {
  std::lock_guard lk(mu_);
  answers_[command] = dataJson;
}

void FakeMpv::SetHangUpAfterReply(bool on) {
  std::lock_guard lk(mu_);
  hangUp_ = on;
}

std::optional<FakeMpv::Request> FakeMpv::NextRequest(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The predicate covers a request queued before the wait began, as well as spurious wake-ups.
  if (!cv_.wait_for(lk, limit, [&] { return !queue_.empty(); })) return std::nullopt;
  Request r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void FakeMpv::send(const std::string& line) {
  int fd;
  {
    std::lock_guard lk(mu_);
    fd = current_;
  }
  write(fd, line + "\n");
}

// The data goes in as raw JSON and the error as a string: reply(7, "12.5") sends
// {"data":12.5,"request_id":7,"error":"success"}.
void FakeMpv::reply(int64_t id, const std::string& dataJson, const std::string& error) {
  send(R"({"data":)" + dataJson + R"(,"request_id":)" + std::to_string(id) + R"(,"error":")" + error + R"("})");
}

std::vector<std::string> FakeMpv::lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

int FakeMpv::HangUps() {
  std::lock_guard lk(mu_);
  return hangUps_;
}

// Hung-up connections keep their place in fds_, so this counts all accepted so far, not those
// still open.
int FakeMpv::connections() {
  std::lock_guard lk(mu_);
  return int(fds_.size());
}

}  // namespace testutil
