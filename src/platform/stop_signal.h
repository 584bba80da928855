#pragma once
// The process's stop request as the system delivers it: SIGINT or SIGTERM here, a console's
// Ctrl+C or the service manager's stop elsewhere.

namespace platform {

// Keeps the stop request from interrupting any thread; call before starting threads, so that
// every thread inherits it and only WaitForStopSignal receives it.
void BlockStopSignals();
// Blocks until the stop request arrives.
void WaitForStopSignal();
// Sends this process the stop request, as a service manager would.
void RaiseStopSignal();

}  // namespace platform
