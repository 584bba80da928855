// The stop request on Windows: a console's Ctrl+C, Ctrl+Break or closing, or RaiseStopSignal (the
// service's stop handler calls it). Windows runs the console handler on a thread of its own.
#include "platform/stop_signal.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

HANDLE stopEvent() {
  // Manual reset: once asked to stop, every later wait returns at once too, as a pending signal would.
  static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ev;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(stopEvent());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process as soon as this returns: it waits here while the agent stops,
      // until the process exits or the system's grace time runs out.
      SetEvent(stopEvent());
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void BlockStopSignals() {
  stopEvent();
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void WaitForStopSignal() { WaitForSingleObject(stopEvent(), INFINITE); }

void RaiseStopSignal() { SetEvent(stopEvent()); }

}  // namespace platform
