/*
 * Runs a child to its end or to the time limit and reads its captured output only after it has
 * exited; once the capture file is open, each way out closes it.
 */
#include "platform/process.h"

#include "base/text.h"
#include "platform/process_backend.h"

namespace platform {

base::Result<RunOutcome> RunCaptured(const std::string& bin, const std::vector<std::string>& args,
                                     std::chrono::nanoseconds limit, bool withErrors) {
  // Only the first argument is named, as in "systemctl enable".
  const std::string what = "\"" + bin + (args.empty() ? "" : " " + args[0]) + "\"";
  auto out = OpenCaptureFile(what);
  if (!out) return out.error();
  StartOptions opts;
  opts.stdoutFd = *out;
  opts.stderrToStdout = withErrors;
  auto proc = Process::Start(bin, args, opts);
  if (!proc) {
    CloseCaptureFile(*out);
    return proc.error();
  }
  auto status = (*proc)->WaitFor(limit);
  // The killed child is waited for before the capture file is closed.
  if (!status) {
    (void)(*proc)->Kill();
    (*proc)->Wait();
    CloseCaptureFile(*out);
    return base::Error(what + ": no answer within " + base::FormatDuration(limit));
  }
  return RunOutcome{.status = *status, .output = ReadAndCloseCaptureFile(*out)};
}

}  // namespace platform
