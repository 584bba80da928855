/*
 * Runs the tray from start to exit: it takes the session lock, writes the icons, opens the shell
 * and blocks in App::run until the icon is gone. Three threads share the work in App. The shell's
 * loop thread builds the menu and queues clicks, the click thread turns them into requests to the
 * agent, and the poller fetches the status and redraws the icon and menu. The menu's item numbers
 * are filled in before the two other threads start, and the click queue is guarded by a mutex. The
 * poller can also hand the session over to another executable, which ends this tray.
 */
#include "tray/tray_app.h"

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/session_lock.h"
#include "tray/control_client.h"
#include "tray/tray_icon.h"

namespace tray {
namespace {

// writeIcons makes one PNG for each of these, so a colour that a view can carry has to be listed
// here as well as in iconName.
constexpr Colour kColours[] = {kGreen, kAmber, kRed, kGrey};

// Item numbers as AddItem returned them; -1 until ready has built the menu.
struct Menu {
  int line1 = -1, line2 = -1, line3 = -1;
  int louder = -1, quieter = -1, mute = -1, unmute = -1, skip = -1;
  int technicalLine = -1, sync = -1, restart = -1, log = -1, close = -1;
};

// The ready handler, the click handler and the status poller of one running icon.
class App {
 public:
  // Apart from client_ and who_, the members set here are references, so what is passed in has to
  // outlive the App.
  App(const TrayConfig& cfg, Shell& shell, TrayLog& log, platform::SessionLock& lock, const TrayTexts& texts)
      : cfg_(cfg),
        shell_(shell),
        log_(log),
        lock_(lock),
        t_(texts),
        client_(cfg.dataDir),
        who_("tray " + cfg.version + " pid " + std::to_string(platform::ProcessID())) {}

  // Returns when the icon is gone and both tasks have ended.
  void run() {
    // Blocks until Quit. The cancel has to come before the joins, because both threads wait on
    // ctx_ and would otherwise not end. They are joinable only if ready ran.
    shell_.Run([this] { ready(); }, [this](int item) { clicked(item); });
    ctx_.Cancel();
    if (clicks_.joinable()) clicks_.join();
    if (poller_.joinable()) poller_.join();
  }

 private:
  // The key has to be in the table; there is no fallback text.
  const std::string& text(std::string_view key) const { return t_.find(key)->second; }

  // On the icon facility's thread.
  void ready() {
    // Grey and "starting" stand until the poller has its first answer.
    shell_.SetIcon(iconName(kGrey));
    shell_.SetTooltip(text("title"));
    m_.line1 = shell_.AddItem(0, text("starting"), false);
    m_.line2 = shell_.AddItem(0, "", false);
    m_.line3 = shell_.AddItem(0, "", false);
    shell_.AddSeparator(0);
    m_.louder = shell_.AddItem(0, text("louder"), true);
    m_.quieter = shell_.AddItem(0, text("quieter"), true);
    m_.mute = shell_.AddItem(0, text("mute"), true);
    m_.unmute = shell_.AddItem(0, text("unmute"), true);
    // Only one of mute and unmute shows at a time; show swaps them by the status.
    shell_.SetVisible(m_.unmute, false);
    m_.skip = shell_.AddItem(0, text("skip"), true);
    shell_.AddSeparator(0);
    int technical = shell_.AddItem(0, text("technical"), true);
    m_.technicalLine = shell_.AddItem(technical, "", false);
    m_.sync = shell_.AddItem(technical, text("sync"), true);
    m_.restart = shell_.AddItem(technical, text("restart"), true);
    m_.log = shell_.AddItem(technical, text("log"), true);
    m_.close = shell_.AddItem(0, text("close"), true);
    // The threads start last because act and show read m_ without a lock.
    clicks_ = std::thread([this] { clickLoop(); });
    poller_ = std::thread([this] { pollLoop(); });
  }

  // On the icon facility's thread: never blocks it.
  void clicked(int item) {
    {
      std::lock_guard lk(mu_);
      pending_.push_back(item);
    }
    wake_.Poke();
  }

  // Handles clicks one at a time in the order they came. Each is taken out under mu_, but act runs
  // with the lock released, so a slow request or an open box does not hold up clicked on the
  // loop's thread.
  void clickLoop() {
    for (;;) {
      std::optional<int> item;
      {
        std::lock_guard lk(mu_);
        if (!pending_.empty()) {
          item = pending_.front();
          pending_.pop_front();
        }
      }
      if (!item) {
        // Waits without a deadline. Cancellation is looked at only when the queue is empty, so
        // clicks already queued are handled before the thread ends.
        if (base::Wait(ctx_, &wake_, base::SteadyTime::max()) == base::WaitResult::Cancelled) return;
        continue;
      }
      // Quit makes shell_.Run return in run, which then cancels the poller and joins both threads.
      // Clicks queued behind this one are dropped.
      if (*item == m_.close) {
        log_.line(who_ + ": close");
        shell_.Quit();
        return;
      }
      act(*item);
    }
  }

  // Runs on the click thread, which is why post and showLog may call Box: it blocks and is not
  // allowed on the loop's thread. An item that matches nothing here is ignored.
  void act(int item) {
    if (item == m_.louder)
      post("louder", "/volume", volumeBody(5));
    else if (item == m_.quieter)
      post("quieter", "/volume", volumeBody(-5));
    else if (item == m_.mute)
      post("mute", "/mute", muteBody(muteMinutes(status())));
    else if (item == m_.unmute)
      post("unmute", "/mute", muteBody(0));
    else if (item == m_.skip)
      post("skip", "/skip", "");
    else if (item == m_.sync)
      post("sync", "/sync", "");
    else if (item == m_.restart)
      post("restart", "/restart", "");
    else if (item == m_.log)
      showLog();
  }

  void post(const std::string& action, const std::string& path, const std::string& body) {
    auto r = client_.Do("POST", path, body);
    if (r) {
      log_.line(who_ + ": " + action + " done");
      return;
    }
    log_.line(who_ + ": " + action + ": " + r.error().Text());
    shell_.Box(text("title"), failureText(t_, r.error()));
  }

  // Failures of the log view show in a box too: a click that does nothing visible leaves the
  // staff guessing.
  void showLog() {
    // path first holds the response body, then the name of the written file. Each step runs only
    // if the one before succeeded and puts its own error in path, so a failure at any step reaches
    // the single report at the end.
    base::Result<std::string> path = client_.Do("GET", "/log?lines=500");
    if (path) {
      auto lines = decodeLogLines(*path);
      path = lines ? writeLogView(cfg_.tempDir, *lines) : base::Result<std::string>(lines.error());
    }
    if (path) {
      if (auto st = cfg_.openFile(*path); !st) path = st.error();
    }
    if (path) {
      log_.line(who_ + ": log done");
      return;
    }
    log_.line(who_ + ": log: " + path.error().Text());
    shell_.Box(text("title"), text("failed") + "\n\n" + path.error().Text());
  }

  // A failed request and an undecodable answer both give nullopt, which trayView shows as no
  // player.
  std::optional<TrayStatus> status() const {
    auto body = client_.Do("GET", "/status");
    if (!body) return std::nullopt;
    auto st = decodeTrayStatus(*body);
    if (!st) return std::nullopt;
    return std::move(*st);
  }

  // Polls at once and then once per period. relaunchTried is set before the attempt, so a handover
  // that fails is not tried again by this process, and the icon goes on showing the status.
  void pollLoop() {
    bool relaunchTried = false;
    for (;;) {
      auto st = status();
      if (st && wantsRelaunch(cfg_.version, st->version, relaunchTried)) {
        relaunchTried = true;
        if (relaunch(st->version)) return;
      }
      // The request may have taken a while; if the icon went away meanwhile, there is nothing left
      // to draw on.
      if (ctx_.Cancelled()) return;
      show(trayView(t_, st, base::Now()));
      if (base::WaitFor(ctx_, nullptr, cfg_.periods.poll) == base::WaitResult::Cancelled) return;
    }
  }

  void show(const TrayView& v) {
    shell_.SetIcon(iconName(v.colour));
    shell_.SetTooltip(v.tooltip);
    shell_.SetTitle(m_.line1, v.line1);
    if (v.linesVisible) {
      shell_.SetTitle(m_.line2, v.line2);
      shell_.SetTitle(m_.line3, v.line3);
    }
    shell_.SetVisible(m_.line2, v.linesVisible);
    shell_.SetVisible(m_.line3, v.linesVisible);
    // Without a status nothing is known about the items below, so they keep their last state.
    if (!v.itemsKnown) return;
    shell_.SetTitle(m_.technicalLine, v.technical);
    shell_.SetEnabled(m_.louder, v.louderEnabled);
    shell_.SetEnabled(m_.quieter, v.quieterEnabled);
    shell_.SetEnabled(m_.skip, v.skipEnabled);
    shell_.SetVisible(m_.mute, !v.muted);
    shell_.SetVisible(m_.unmute, v.muted);
    // trayView fills in the mute title only when not muted; while muted the item is hidden and
    // keeps its old title.
    if (!v.muted) {
      shell_.SetTitle(m_.mute, v.muteTitle);
      shell_.SetEnabled(m_.mute, v.muteEnabled);
    }
  }

  // Hands the session over to the installed build when it is the agent's version. Starting one
  // of any other version would find the same difference and relaunch again, without end.
  bool relaunch(const std::string& agentVersion) {
    const std::string& path = cfg_.installedPath;
    const std::string me = "tray " + cfg_.version;
    if (!platform::CanExecute(path)) return false;
    auto installed = cfg_.versionOf(path);
    if (!installed) {
      log_.line(me + ": relaunch " + path + ": " + installed.error().Text());
      return false;
    }
    if (*installed != agentVersion) {
      log_.line(me + ": the player runs " + agentVersion + " but " + path + " is " + *installed + ": not relaunched");
      return false;
    }
    // The new tray takes the same lock at its start. Were it still held here, that tray would see
    // another one running and exit.
    lock_.Release();
    if (auto st = cfg_.startTray(path); !st) {
      log_.line(me + ": relaunch " + path + ": " + st.error().Text());
      return false;
    }
    log_.line(me + ": the player runs another version, relaunched from " + path);
    // Quit comes only after the new process has been started, so a failed start leaves this icon
    // up.
    shell_.Quit();
    return true;
  }

  const TrayConfig& cfg_;
  Shell& shell_;
  TrayLog& log_;
  platform::SessionLock& lock_;
  const TrayTexts& t_;
  // Used by the click thread and the poller alike.
  const ControlClient client_;
  const std::string who_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  // Set by ready before the tasks start, read-only after.
  Menu m_;
  std::thread clicks_, poller_;
  // Clicks not yet handled; guarded by mu_.
  std::mutex mu_;
  std::deque<int> pending_;
  base::WakeQueue wake_;
};

// Stops at the first failure and may leave some icons behind; runTray removes the whole folder at
// its end in either case.
base::Status writeIcons(const std::string& dir) {
  if (auto st = platform::MakeDir(dir, 0700); !st) return st;
  for (Colour c : kColours) {
    auto png = trayIconPNG(c);
    if (!png) return png.error();
    const std::string path = dir + "/" + iconName(c) + ".png";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(png->data(), std::streamsize(png->size()));
    // Stream errors stick, so this one test covers a failed open, a failed write and a failed
    // flush.
    if (!f.flush()) return base::Error("write " + path);
  }
  return base::Ok();
}

}  // namespace

// Gives both the file name in writeIcons and the name passed to SetIcon, so the two agree. Any
// colour not named here counts as grey.
std::string iconName(Colour c) {
  if (c == kGreen) return "mirvane-tray-green";
  if (c == kAmber) return "mirvane-tray-amber";
  if (c == kRed) return "mirvane-tray-red";
  return "mirvane-tray-grey";
}

int runTray(const TrayConfig& cfg) {
  TrayLog log(cfg.tempDir);
  const std::string who = "tray " + cfg.version + " pid " + std::to_string(platform::ProcessID());
  // What ends the tray goes to the terminal too, for whoever started it by hand.
  auto tell = [&](const std::string& line) {
    log.line(line);
    if (log.ToFile()) std::fprintf(stderr, "%s\n", line.c_str());
  };
  auto runtime = platform::SessionRuntimeDir();
  if (!runtime) {
    tell(who + ": " + runtime.error().Text());
    return 1;
  }
  auto lock = platform::SessionLock::Acquire(*runtime, platform::kTrayLockName);
  if (!lock) {
    tell(who + ": " + lock.error().Text());
    return 1;
  }
  // Acquire has two ways of not giving a lock: an error, handled above, and an empty result when
  // another tray holds it. The latter is a normal end with status 0.
  if (!*lock) {
    tell(who + ": another tray runs in this session");
    return 0;
  }
  log.line(who + ": start");
  const TrayTexts& texts = trayTexts();

  // The process number keeps the folders of two trays apart. During a relaunch the old and the new
  // one overlap, and the old one's cleanup must not delete the new one's icons.
  const std::string iconDir = *runtime + "/mirvane-tray-" + std::to_string(platform::ProcessID());
  // A placeholder, since a Result needs a value or an error; both branches below replace it.
  base::Result<std::unique_ptr<Shell>> shell = base::Error("");
  if (auto st = writeIcons(iconDir); !st)
    shell = st.error();
  else
    shell = cfg.openShell(iconDir, cfg.periods.hostWait);
  int status = 0;
  if (!shell) {
    tell(who + ": " + shell.error().Text());
    status = 1;
  } else {
    Shell& sh = **shell;
    // The stop function refers to the shell, which is destroyed when this function returns. It is
    // therefore replaced by a no-op as soon as run is over.
    if (cfg.onStop) cfg.onStop([&sh] { sh.Quit(); });
    App(cfg, sh, log, **lock, texts).run();
    if (cfg.onStop) cfg.onStop([] {});
    log.line(who + ": exit");
  }
  // Also reached when the shell failed to open. With an error_code, a failed removal does not
  // throw and leaves the exit status as it is.
  std::error_code ec;
  std::filesystem::remove_all(iconDir, ec);
  return status;
}

}  // namespace tray
