#include "pkg/platform/deferred_stop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace orv::platform {
namespace {

// How a child that ran `body` ended, and whether it got past the point
// where it wrote to `marker`.
struct Ending {
  int signal = 0;  // 0: it exited
  int status = 0;
  bool pastMarker = false;
};

template <class Body>
Ending runChild(Body body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  char byte = 0;
  Ending out;
  out.pastMarker = ::read(fds[0], &byte, 1) == 1;
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

void mark(int fd) { (void)!::write(fd, "x", 1); }

// A stop that comes while a deferral lives ends the process by that signal
// when the deferral goes; with none, at once; an ignored signal stays
// ignored.
TEST(StopDeferral, AStopWaitsForTheDeferral) {
  const struct {
    const char* name;
    int signal;
    bool ignored;
    Ending want;
  } cases[] = {
      {"SIGTERM under a deferral", SIGTERM, false, {SIGTERM, 0, true}},
      {"SIGINT under a deferral", SIGINT, false, {SIGINT, 0, true}},
      {"an ignored SIGTERM", SIGTERM, true, {0, 0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ending got = runChild([&](int marker) {
      if (c.ignored) ::signal(c.signal, SIG_IGN);
      StopDeferral deferral;
      ::kill(::getpid(), c.signal);
      mark(marker);  // still running: the stop waits
    });
    EXPECT_EQ(got.signal, c.want.signal);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.pastMarker, c.want.pastMarker);
  }
  const Ending after = runChild([](int marker) {
    { StopDeferral deferral; }
    ::kill(::getpid(), SIGTERM);
    mark(marker);
  });
  EXPECT_EQ(after.signal, SIGTERM);
  EXPECT_FALSE(after.pastMarker) << "no deferral: the stop is at once";
}

// The stop waits for the last deferral of any thread.
TEST(StopDeferral, AStopWaitsForEveryThreadsDeferral) {
  const Ending got = runChild([](int marker) {
    std::atomic<bool> held = false, release = false;
    std::thread other([&] {
      StopDeferral deferral;
      held = true;
      while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    {
      StopDeferral deferral;
      ::kill(::getpid(), SIGTERM);
    }
    mark(marker);  // the other thread's deferral still holds the stop
    release = true;
    other.join();
    ::_exit(3);  // not reached: the other thread's release ends the process
  });
  EXPECT_EQ(got.signal, SIGTERM);
  EXPECT_TRUE(got.pastMarker);
}

}  // namespace
}  // namespace orv::platform
