#include "player/mpv.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "player/ipc.h"

namespace player {

namespace {

// One line read from mpv.
struct MpvReply {
  std::string Error;
  std::string Data;  // raw JSON, empty when absent
  std::optional<int64_t> RequestID;
  std::string Event;
  // Of the events the player reads: a log message's source and text, an end-file's error.
  std::string Prefix, Text, FileError;
};

std::optional<MpvReply> decodeReply(std::string_view line) {
  auto j = base::json::Parse(line);
  if (!j || !j->is_object()) return std::nullopt;
  MpvReply r;
  if (!base::json::Read(*j, "error", r.Error) || !base::json::Read(*j, "event", r.Event)) return std::nullopt;
  if (auto it = j->find("request_id"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    r.RequestID = it->get<int64_t>();
  }
  if (auto it = j->find("data"); it != j->end()) r.Data = it->dump();
  if (r.Event == "log-message") {
    (void)base::json::Read(*j, "prefix", r.Prefix);
    (void)base::json::Read(*j, "text", r.Text);
  } else if (r.Event == "end-file") {
    (void)base::json::Read(*j, "file_error", r.FileError);
  }
  return r;
}

struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<MpvReply> reply;  // guarded by mu
  bool dead = false;              // guarded by mu
};

}  // namespace

// One started mpv with the two tasks that watch it: the reaper notes its exit, the reader takes
// its replies. Dropping it kills the process and closes the connection, so both tasks end, and
// joins them.
struct MpvPlayer::instance {
  std::shared_ptr<platform::Process> proc;
  std::shared_ptr<IpcConn> conn;  // null until connected
  base::Context dead;             // cancelled once the process has exited
  // Whether its end is no news: it is not yet the player's, or the player ends it itself.
  std::shared_ptr<std::atomic<bool>> quietEnd = std::make_shared<std::atomic<bool>>(true);
  std::mutex writeMu;  // one command line at a time on conn
  std::jthread reaper;
  std::jthread reader;

  ~instance() {
    quietEnd->store(true);
    if (conn) conn->Shutdown();
    if (proc) (void)proc->Kill();
  }
};

// What mpv said about its sound output while loading the current file.
struct MpvPlayer::AudioState {
  std::mutex mu;
  std::string firstError;  // guarded by mu: the first sound output's error since the load
  std::string fault;       // guarded by mu: why the load found no sound output; empty when it did

  void loading() {
    std::lock_guard lk(mu);
    firstError.clear();
    fault.clear();
  }
  void seen(const MpvReply& r) {
    std::lock_guard lk(mu);
    if (r.Event == "log-message" && (r.Prefix == "ao" || r.Prefix.starts_with("ao/")) && firstError.empty()) {
      firstError = r.Prefix + ": " + std::string(base::TrimSpace(r.Text));
    } else if (r.Event == "end-file" && r.FileError == "audio output initialization failed") {
      fault = firstError.empty() ? r.FileError : r.FileError + " (" + firstError + ")";
    }
  }
};

struct MpvPlayer::ExitHook {
  std::mutex mu;
  std::function<void()> f;  // guarded by mu

  void call() {
    std::lock_guard lk(mu);
    if (f) f();
  }
};

struct MpvPlayer::PendingMap {
  std::mutex mu;                                        // pmu
  std::map<int64_t, std::shared_ptr<ReplySlot>> slots;  // guarded by mu

  void add(int64_t id, std::shared_ptr<ReplySlot> s) {
    std::lock_guard lk(mu);
    slots[id] = std::move(s);
  }
  void forget(int64_t id) {
    std::lock_guard lk(mu);
    slots.erase(id);
  }
  std::shared_ptr<ReplySlot> take(int64_t id) {
    std::lock_guard lk(mu);
    auto it = slots.find(id);
    if (it == slots.end()) return nullptr;
    auto s = std::move(it->second);
    slots.erase(it);
    return s;
  }
};

namespace {

// One task per connection; ends at the first read error or the end of the stream.
void readReplies(std::shared_ptr<IpcConn> conn, std::shared_ptr<MpvPlayer::PendingMap> pending,
                 std::shared_ptr<MpvPlayer::AudioState> audio) {
  platform::NameThisThread("mpv-reader");
  std::string line;
  char buf[4096];
  for (;;) {
    auto n = conn->Read(buf, sizeof buf);
    if (!n || *n == 0) return;
    size_t start = 0;
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != '\n') continue;
      line.append(buf + start, i - start);
      start = i + 1;
      auto r = decodeReply(line);
      line.clear();
      if (r && !r->Event.empty()) audio->seen(*r);
      // Events are mpv's own messages, whatever else they carry.
      if (!r || !r->Event.empty() || !r->RequestID) continue;
      if (auto slot = pending->take(*r->RequestID)) {
        std::lock_guard lk(slot->mu);
        slot->reply = std::move(*r);
        slot->cv.notify_all();
      }
    }
    line.append(buf + start, *n - start);
  }
}

// The "start" property of a Play: "none" for an offset of up to 1 s, else "+seconds.mmm".
std::string startProperty(Duration offset) {
  if (offset <= std::chrono::seconds(1)) return "none";
  return fmt::format("+{:.3f}", std::chrono::duration<double>(offset).count());
}

}  // namespace

MpvPlayer::MpvPlayer(std::string bin, std::vector<std::string> args, std::string ipcPath, std::string outputID,
                     std::shared_ptr<base::Logger> log, MpvTiming timing)
    : bin_(std::move(bin)),
      args_(std::move(args)),
      ipcPath_(std::move(ipcPath)),
      outputID_(std::move(outputID)),
      log_(log ? std::move(log) : base::Logger::Discard()),
      timing_(timing),
      pending_(std::make_shared<PendingMap>()),
      audio_(std::make_shared<AudioState>()),
      exitHook_(std::make_shared<ExitHook>()) {}

MpvPlayer::~MpvPlayer() { (void)Close(); }

base::Result<std::shared_ptr<MpvPlayer::instance>> MpvPlayer::running() {
  std::shared_ptr<instance> gone;  // an exited mpv, dropped once mu_ is released
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return base::Error("player closed");
    if (inst_ && !inst_->dead.Cancelled()) return inst_;
    if (!starting_) break;
    startDone_.wait(lk);
  }
  if (inst_) {
    log_->Warn("mpv exited, restarting", {{"output", outputID_}});
    gone = std::move(inst_);
  }
  std::vector<std::string> argv = args_;
  if (volume_ >= 0) argv.push_back("--volume=" + std::to_string(volume_));
  if (!device_.empty() && device_ != "auto") argv.push_back("--audio-device=" + device_);
  starting_ = true;
  lk.unlock();
  gone.reset();

  auto started = start(argv);
  lk.lock();
  starting_ = false;
  startDone_.notify_all();
  if (started && closed_) {
    lk.unlock();
    started->reset();  // closed meanwhile: this mpv goes at once
    return base::Error("player closed");
  }
  if (started) {
    inst_ = *started;
    inst_->quietEnd->store(false);
  }
  return started;
}

base::Result<std::shared_ptr<MpvPlayer::instance>> MpvPlayer::start(const std::vector<std::string>& argv) {
  // mpv's own lines (and those of the sound libraries) stay out of the service's journal: what
  // explains a failure comes over the connection (AudioFault) and is logged by the output.
  auto proc = platform::Process::Start(bin_, argv, {.nullStdin = true, .nullStdout = true, .nullStderr = true});
  if (!proc) return proc.error().Wrap("start mpv");
  auto inst = std::make_shared<instance>();
  inst->proc = *proc;
  inst->dead = base::Context::Background().WithCancel();
  // The hook runs before dead fires: whoever sees this mpv dead and starts another has been told.
  inst->reaper = std::jthread([p = *proc, dead = inst->dead, quiet = inst->quietEnd, hook = exitHook_] {
    platform::NameThisThread("mpv-reaper");
    p->Wait();
    if (!quiet->load()) hook->call();
    dead.Cancel();
  });

  base::Result<std::shared_ptr<IpcConn>> conn = base::Error("no attempt");
  for (int i = 0; i < timing_.dialAttempts; ++i) {
    conn = dialIPC(ipcPath_);
    if (conn) break;
    // An mpv that already exited will never listen: no use trying on.
    if (base::WaitFor(inst->dead, nullptr, timing_.dialPause) == base::WaitResult::Cancelled) break;
  }
  if (!conn) return conn.error().Wrap("mpv ipc");  // dropping inst kills the process
  inst->conn = *conn;
  // Only the events the player reads, and only errors among the log messages: those of the sound
  // output explain a silent output. mpv's other events, about ten a file, would each wake the
  // reader and be decoded for nothing.
  if (auto st = inst->conn->WriteAll("{\"command\":[\"disable_event\",\"all\"]}\n"
                                     "{\"command\":[\"enable_event\",\"end-file\"]}\n"
                                     "{\"command\":[\"enable_event\",\"log-message\"]}\n"
                                     "{\"command\":[\"request_log_messages\",\"error\"]}\n");
      !st)
    return st.error().Wrap("mpv ipc");
  inst->reader = std::jthread(readReplies, *conn, pending_, audio_);
  return inst;
}

base::Result<std::string> MpvPlayer::request(Duration timeout, const std::vector<Arg>& command) {
  base::json::OJson cmd = base::json::OJson::array();
  for (const auto& a : command) {
    if (const auto* s = std::get_if<std::string>(&a))
      cmd.push_back(*s);
    else
      cmd.push_back(std::get<int64_t>(a));
  }
  const std::string name = std::holds_alternative<std::string>(command.at(0)) ? std::get<std::string>(command[0]) : "";

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto inst = running();
    if (!inst) return inst.error();
    int64_t id = 0;
    {
      std::lock_guard lk(mu_);
      id = ++nextID_;
    }
    auto slot = std::make_shared<ReplySlot>();
    pending_->add(id, slot);
    base::json::OJson msg = base::json::OJson::object();
    msg["command"] = cmd;
    msg["request_id"] = id;
    base::Status written = base::Ok();
    {
      std::lock_guard w((*inst)->writeMu);
      written = (*inst)->conn->WriteAll(msg.dump(-1, ' ', false, base::json::OJson::error_handler_t::replace) + "\n");
    }
    const base::Context dead = (*inst)->dead;

    if (!written) {
      pending_->forget(id);
      (void)(*inst)->proc->Kill();
      base::WaitFor(dead, nullptr, std::chrono::hours(1));
      continue;
    }

    base::CancelHook onDead(dead, [slot] {
      std::lock_guard g(slot->mu);
      slot->dead = true;
      slot->cv.notify_all();
    });
    std::unique_lock sl(slot->mu);
    slot->cv.wait_for(sl, timeout, [&] { return slot->reply || slot->dead; });
    if (slot->reply) {
      if (slot->reply->Error == "success") return std::move(slot->reply->Data);
      return mpvError(slot->reply->Error);
    }
    sl.unlock();
    pending_->forget(id);
    if (slot->dead) continue;
    return base::Error(fmt::format("mpv {}: no reply in {}", name, base::FormatDuration(timeout)));
  }
  return base::Error("mpv not responding");
}

base::Status MpvPlayer::Play(const std::string& path, Duration offset) {
  if (auto r = request(timing_.request, {std::string("set_property"), std::string("start"), startProperty(offset)}); !r)
    return r.error();
  audio_->loading();
  if (auto r = request(timing_.request, {std::string("loadfile"), path, std::string("replace")}); !r) return r.error();
  return base::Ok();
}

std::optional<std::string> MpvPlayer::AudioFault() {
  std::lock_guard lk(audio_->mu);
  if (audio_->fault.empty()) return std::nullopt;
  return audio_->fault;
}

base::Status MpvPlayer::SetVolume(int volume) {
  {
    std::lock_guard lk(mu_);
    volume_ = volume;
  }
  if (auto r = request(timing_.request, {std::string("set_property"), std::string("volume"), int64_t(volume)}); !r)
    return r.error();
  return base::Ok();
}

base::Status MpvPlayer::SetAudioDevice(const std::string& device) {
  {
    std::lock_guard lk(mu_);
    device_ = device;
  }
  if (auto r = request(timing_.request, {std::string("set_property"), std::string("audio-device"), device}); !r)
    return r.error();
  return base::Ok();
}

base::Status MpvPlayer::Stop() {
  if (auto r = request(timing_.request, {std::string("stop")}); !r) return r.error();
  return base::Ok();
}

base::Result<PlayPosition> MpvPlayer::Position() {
  auto r = request(timing_.request, {std::string("get_property"), std::string("playback-time")});
  if (!r) {
    // mpv answers with an error while no file is loaded: that is idle, not a failure.
    if (isMpvError(r.error())) return PlayPosition{};
    return r.error();
  }
  auto j = base::json::Parse(*r);
  if (!j || !j->is_number()) return PlayPosition{};
  double secs = j->get<double>();
  return PlayPosition{Duration(static_cast<int64_t>(secs * 1e9)), true};
}

base::Status MpvPlayer::ShowText(const std::string& text, Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (auto r = request(timing_.request, {std::string("show-text"), text, int64_t(ms)}); !r) return r.error();
  return base::Ok();
}

base::Status MpvPlayer::Screenshot(const std::string& path) {
  if (auto r = request(timing_.screenshot, {std::string("screenshot-to-file"), path, std::string("video")}); !r)
    return r.error();
  return base::Ok();
}

base::Result<std::vector<AudioDevice>> MpvPlayer::AudioDevices() {
  auto r = request(timing_.request, {std::string("get_property"), std::string("audio-device-list")});
  if (!r) return r.error();
  auto j = base::json::Parse(r->empty() ? "null" : *r);
  if (!j) return j.error().Wrap("audio devices");
  std::vector<AudioDevice> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return base::json::TypeError(*j, "audio-device-list", "array").Wrap("audio devices");
  for (const auto& d : *j) {
    AudioDevice dev;
    if (auto st = base::json::ExpectObject(d, "audio device"); !st) return st.error().Wrap("audio devices");
    if (auto st = base::json::Read(d, "name", dev.Name); !st) return st.error().Wrap("audio devices");
    if (auto st = base::json::Read(d, "description", dev.Description); !st) return st.error().Wrap("audio devices");
    out.push_back(std::move(dev));
  }
  return out;
}

void MpvPlayer::OnExit(std::function<void()> f) {
  std::lock_guard lk(exitHook_->mu);
  exitHook_->f = std::move(f);
}

void MpvPlayer::Restart() {
  std::shared_ptr<instance> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(inst_);
  }
  if (!old) return;
  old->quietEnd->store(true);
  (void)old->proc->Kill();
  base::WaitFor(old->dead, nullptr, timing_.stopWait);
}

base::Status MpvPlayer::Close() {
  std::shared_ptr<instance> old;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    startDone_.wait(lk, [&] { return !starting_; });  // a start that ends now drops its mpv
    old = std::move(inst_);
  }
  if (!old) return base::Ok();
  old->quietEnd->store(true);
  {
    std::lock_guard w(old->writeMu);
    (void)old->conn->WriteAll("{\"command\":[\"quit\"]}\n");
  }
  if (base::WaitFor(old->dead, nullptr, timing_.stopWait) != base::WaitResult::Cancelled) (void)old->proc->Kill();
  return base::Ok();
}

std::shared_ptr<MpvPlayer> newMPV(const std::string& bin, const std::vector<std::string>& extraArgs,
                                  const std::string& dataDir, const std::string& outputID, bool video,
                                  std::shared_ptr<base::Logger> log, MpvTiming timing) {
  std::string path = IPCPath(dataDir, outputID);
  std::vector<std::string> args = {
      "--idle=yes",    "--no-terminal", "--keep-open=no", "--input-ipc-server=" + path, "--image-display-duration=inf",
      "--really-quiet"};
  if (video) {
    args.insert(args.end(), {"--fs", "--force-window=yes"});
  } else {
    args.insert(args.end(), {"--no-video", "--force-window=no"});
  }
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return std::make_shared<MpvPlayer>(bin, std::move(args), std::move(path), outputID, std::move(log), timing);
}

}  // namespace player
