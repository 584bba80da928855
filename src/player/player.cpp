/*
 * Settles once, when an output's player is made, whether it drives mpv or stays silent, so a
 * missing binary is logged and never reported to the caller as a failure. Errors that mpv reports
 * carry a kind tag, which tells them apart whatever their text.
 */
#include "player/player.h"

#include "platform/process.h"
#include "player/mpv.h"
#include "player/null_player.h"

namespace player {

namespace {
// Marks mpvError values; base::Is does not apply, as the text varies.
constexpr base::ErrorKind kMpvError{"mpv"};
}  // namespace

base::Error mpvError(const std::string& text) { return base::Error::OfKind(kMpvError, "mpv: " + text); }

bool isMpvError(const base::Error& err) {
  // Walks the chain of causes, so a wrapped mpv error still counts; the kind is compared by
  // address.
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == &kMpvError) return true;
  }
  return false;
}

std::shared_ptr<Player> newPlayer(const std::string& bin, const std::vector<std::string>& extraArgs,
                                  const std::string& dataDir, const std::string& outputID, bool video,
                                  std::shared_ptr<base::Logger> log) {
  if (!log) log = base::Logger::Discard();
  if (!platform::LookPath(bin)) {
    log->Warn("mpv not found: schedule runs without sound", {{"output", outputID}, {"bin", bin}});
    return std::make_shared<NullPlayer>();
  }
  return newMPV(bin, extraArgs, dataDir, outputID, video, std::move(log));
}

bool sleepFor(const base::Context& ctx, Duration d, base::WakeQueue* wake) {
  // Returns before ctx is looked at, so a cancelled context still gives true here.
  if (d <= Duration::zero()) return true;
  return base::WaitFor(ctx, wake, d) == base::WaitResult::Deadline;
}

}  // namespace player
