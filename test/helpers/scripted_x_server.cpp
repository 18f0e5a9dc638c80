// scripted_x_server WIDTH HEIGHT: an X server of the test's making (the
// scripted one of the unit tests) on the first free display from :4000,
// claiming a screen of WIDTH x HEIGHT and never answering a capture;
// prints its display (":N") once it listens, and serves until killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "test/support/scripted_x.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: scripted_x_server WIDTH HEIGHT\n");
    return 2;
  }
  const auto width = static_cast<uint16_t>(std::atoi(argv[1]));
  const auto height = static_cast<uint16_t>(std::atoi(argv[2]));
  auto server = orv::testsupport::ScriptedXServer::onFreeDisplay(
      orv::testsupport::SetupBuilder{.width = width, .height = height}.build());
  if (server == nullptr) {
    std::fprintf(stderr, "scripted_x_server: no free display\n");
    return 1;
  }
  server->answerCaptures(false);
  std::printf("%s\n", server->display().c_str());
  std::fflush(stdout);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
