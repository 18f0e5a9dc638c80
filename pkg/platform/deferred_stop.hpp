#pragma once
// Holding off a stop: SIGTERM or SIGINT that comes while a StopDeferral
// lives, in any thread, ends the process only when the last one goes, so
// a step that must not be cut in two (creating a resource and marking it
// for removal) runs whole.

namespace orv::platform {

// While any instance lives, SIGTERM and SIGINT wait; when the last goes, a
// signal that came meanwhile ends the process as its default action would.
// The first instance takes over both signals for good, unless a signal is
// ignored or handled already (then it is left alone); with none alive they
// end the process at once, as before. Instances may live in any threads.
class StopDeferral {
 public:
  StopDeferral();
  ~StopDeferral();
  StopDeferral(const StopDeferral&) = delete;
  StopDeferral& operator=(const StopDeferral&) = delete;
};

}  // namespace orv::platform
