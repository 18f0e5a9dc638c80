#include "pkg/platform/deferred_stop.hpp"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace orv::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

std::atomic<int> holders{0};
std::atomic<int> pending{0};

// Ends the process by `signal`'s default action; async-signal-safe.
void endBy(int signal) {
  ::signal(signal, SIG_DFL);
  ::raise(signal);  // in the handler it is blocked until the handler returns
}

// The signal is noted before the holders are counted, and a holder lets go
// before it looks for a note: one of the two always sees the other.
void onStop(int signal) {
  pending.store(signal);
  if (holders.load() == 0) endBy(signal);
}

void takeOverSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signal : kSignals) {
      struct sigaction old {};
      if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = onStop;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      (void)::sigaction(signal, &action, nullptr);
    }
  });
}

}  // namespace

StopDeferral::StopDeferral() {
  takeOverSignals();
  holders.fetch_add(1);
}

StopDeferral::~StopDeferral() {
  if (holders.fetch_sub(1) == 1) {
    if (const int signal = pending.load()) endBy(signal);
  }
}

}  // namespace orv::platform
