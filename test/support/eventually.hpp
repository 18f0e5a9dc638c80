#pragma once
// Waiting for a condition that another thread or process brings about.

#include <chrono>
#include <thread>

namespace orv::testsupport {

// Polls `done` until it holds: true, or false once `timeout` has passed.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orv::testsupport
