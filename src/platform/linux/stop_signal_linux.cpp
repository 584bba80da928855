/*
 * Turns SIGINT and SIGTERM into something a thread can wait for; BlockStopSignals has to run
 * before other threads start, as they inherit its mask and sigwait needs the signals blocked.
 */
#include "platform/stop_signal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace platform {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopSignal() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

void RaiseStopSignal() { ::kill(::getpid(), SIGTERM); }

}  // namespace platform
