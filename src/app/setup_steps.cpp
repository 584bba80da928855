// The wizard's steps that every system shares: the answer, the code's wait and its display, the
// pause, and the copy of the program.
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/setup.h"
#include "base/fs.h"
#include "base/text.h"
#include "tray/control_client.h"
#include "tray/tray_core.h"

namespace app {

namespace fs = std::filesystem;

// No answer and an answer that does not decode both give nullopt, so the polling callers take
// either as "not yet" and ask again.
std::optional<tray::TrayStatus> agentStatus(const std::string& dataDir) {
  auto body = tray::ControlClient(dataDir).Do("GET", "/status");
  if (!body) return std::nullopt;
  auto st = tray::decodeTrayStatus(*body);
  if (!st) return std::nullopt;
  return *st;
}

// The key must be in t, as the result of find is used unchecked. The reference points into t.
const std::string& text(const SetupTexts& t, std::string_view key) { return t.find(key)->second; }

std::optional<std::string> readLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

// Returns a path to compare, not a verdict. weakly_canonical accepts a path whose last parts do
// not exist yet, such as dest on a first installation.
std::string sameFile(const std::string& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? fs::path(p).lexically_normal().string() : c.string();
}

// Only the first preference counts: {"de-DE", "uk-UA"} gives "en".
std::string_view setupLanguage(const std::vector<std::string>& preferred) {
  if (preferred.empty()) return "en";
  if (preferred.front().starts_with("uk")) return "uk";
  if (preferred.front().starts_with("ru")) return "ru";
  return "en";
}

base::Result<char> parseChoice(const std::optional<std::string>& line, char def, const SetupTexts& t) {
  // The end of the input is no answer: it must not install anything on its own.
  if (!line) return base::Error(text(t, "bad_choice"));
  std::string a = base::TrimSpace(*line);
  if (a.empty()) return def;
  if (a.size() != 1 || (a[0] != '1' && a[0] != '2' && a[0] != '3')) return base::Error(text(t, "bad_choice"));
  return a[0];
}

std::string spaced(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A continuation byte of UTF-8 stays with the character it belongs to.
    if (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out += ' ';
    out += s[i];
  }
  return out;
}

void pause(SetupIO& io) {
  io.out << "\n  Enter…";
  io.out.flush();
  (void)readLine(io.in);
}

// This thread waits for Enter while the watcher polls the status; mu guards closed and, once both
// run, the output. After reporting the pairing the watcher ends, but the function still returns
// only on Enter or the end of the input.
void pauseUntilPaired(const SetupTexts& t, SetupIO& io, const std::string& version, std::chrono::nanoseconds every,
                      const std::function<std::optional<tray::TrayStatus>()>& status) {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  {
    std::lock_guard lk(mu);
    io.out << "\n  Enter…";
    io.out.flush();
  }
  std::thread watcher([&] {
    std::unique_lock lk(mu);
    while (!closed) {
      // Released for status(), so that a slow answer cannot hold up the thread that sets closed.
      lk.unlock();
      auto st = status();
      lk.lock();
      // Enter may have come during status(); no message may follow it.
      if (closed) return;
      if (st && st->version == version && st->paired) {
        io.out << "\r  " << text(setupExtras(t), "paired_now") << "\n\n  Enter…";
        io.out.flush();
        return;
      }
      cv.wait_for(lk, every, [&] { return closed; });
    }
  });
  (void)readLine(io.in);
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  cv.notify_all();
  // The watcher uses mu, cv and closed of this frame, so it must end before they do; a status()
  // still running is waited for.
  watcher.join();
}

base::Status copySelf(const std::string& self, const std::string& dest) {
  if (sameFile(self) == sameFile(dest)) return base::Ok();
  // The copy is made beside dest and renamed over it last, so a copy that fails halfway leaves the
  // installed program as it was.
  const std::string tmp = dest + ".new";
  std::error_code ec;
  fs::remove(tmp, ec);
  if (!fs::copy_file(self, tmp, fs::copy_options::overwrite_existing, ec))
    return base::Error("copy " + self + " to " + tmp + ": " + ec.message());
  fs::permissions(tmp, fs::perms(0755), ec);
  if (ec) return base::Error("chmod " + tmp + ": " + ec.message());
  fs::rename(tmp, dest, ec);
  if (ec) {
    // A separate code, so that ec still holds the rename's error for the message.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return base::Error("rename " + tmp + " to " + dest + ": " + ec.message());
  }
  return base::Ok();
}

// True only when a code was shown, which tells the caller that a pairing is still to be waited
// for.
bool waitForCode(const SetupTexts& t, std::ostream& out, const std::string& dataDir, const std::string& version,
                 const CodeWait& wait, const std::function<std::optional<tray::TrayStatus>()>& status) {
  const std::string log = dataDir + "/agent.log";
  for (int attempt = 0; attempt < wait.attempts; ++attempt) {
    if (auto code = base::ReadFile(dataDir + "/pairing-code.txt")) {
      std::string c = base::TrimSpace(*code);
      // Any other length counts as no code yet, and the next attempt reads the file again.
      if (c.size() == 6) {
        out << "\n  " << text(t, "code") << "\n\n      " << spaced(c) << "\n\n  " << text(t, "code_hint") << "\n";
        return true;
      }
    }
    // An older agent that still answers is not the one just installed.
    if (auto st = status(); st && st->version == version && st->paired) {
      if (st->online) {
        out << "\n  " << text(t, "paired") << "\n";
        return false;
      }
      // A paired agent gets time to connect: with offlineFrom 5, attempts 0 to 4 pass over an
      // offline answer and attempt 5 reports it.
      if (attempt >= wait.offlineFrom) {
        out << "\n  " << text(t, "paired_offline") << "\n  " << log << "\n";
        return false;
      }
    }
    out.flush();
    std::this_thread::sleep_for(wait.every);
  }
  out << "\n  " << text(t, "no_code") << "\n  " << log << "\n";
  return false;
}

}  // namespace app
