/*
 * Keeps one child process going: it starts the executable, waits for it to end, works out a pause
 * from how it ended and how long it ran, and starts it again. One context joins the parts: a
 * helper thread cancels it on a stop signal, which kills the running child, cuts a pause short and
 * ends the loop.
 */
#include "app/watch.h"

#include <cstdio>
#include <thread>

#include "app/host.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/stop_signal.h"

namespace app {

base::Duration nextDelay(base::Duration prev, int code, base::Duration ran, const WatchPeriods& p) {
  // A quick end doubles the pause up to max: with the defaults, 16 s is followed by 30 s, not 32
  // s. Exit code 3 goes back to first however short the run was.
  if (code == 3 || ran > p.longRun) return p.first;
  return std::min(prev * 2, p.max);
}

void supervise(const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
               const WatchPeriods& p, const std::function<void(const std::string&)>& line) {
  std::vector<std::string> childArgs = {"run"};
  childArgs.insert(childArgs.end(), args.begin(), args.end());
  base::Duration delay = p.first;
  while (!ctx.Cancelled()) {
    auto started = std::chrono::steady_clock::now();
    platform::StartOptions opts;
    opts.nullStdin = false;
    // By its path each time: after an update the swapped-in build is the one that starts.
    auto child = platform::Process::Start(exe, childArgs, opts);
    int code = -1;
    std::string why;
    if (child) {
      auto proc = *child;
      int status;
      {
        // Without this hook a cancellation would go unnoticed until the child ended by itself.
        base::CancelHook end(ctx, [proc] { (void)proc->Kill(); });
        status = proc->Wait();
      }
      if (ctx.Cancelled()) return;
      // A zero status leaves code at -1, so a quick clean exit lengthens the pause too.
      if (status != 0) code = status;
      why = "exit status " + std::to_string(status);
    } else {
      why = child.error().Text();
    }
    delay = nextDelay(delay, code, std::chrono::steady_clock::now() - started, p);
    line("mirvane-agent exited (code " + std::to_string(code) + ", " + why + "), starting again in " +
         base::FormatDuration(delay));
    if (!ctx.Sleep(delay)) return;
  }
}

base::Status RunWatch(const std::string& exe, const std::vector<std::string>& args, const WatchPeriods& p) {
  if (exe.empty()) return base::Error("watch: the program's own path cannot be found");
  platform::BlockStopSignals();
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread stop([ctx] {
    platform::WaitForStopSignal();
    ctx.Cancel();
  });
  supervise(ctx, exe, args, p, [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); });
  // supervise returns only once ctx is cancelled, which here only this thread does, so the join
  // cannot hang.
  stop.join();
  return base::Ok();
}

}  // namespace app
