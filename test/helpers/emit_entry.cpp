// Writes one error entry through a package-level named logger, as the
// display monitor does, and prints the line of the logging call on standard
// output. Run by log_test with GIN_MODE set in its environment.
#include <cstdio>

#include "pkg/log/logger.hpp"

namespace {

const orv::log::Logger logger = orv::log::GetLogger("monitoring/displays");

[[gnu::noinline]] unsigned connectToX11() {
  const unsigned line = __LINE__ + 1;
  logger.Error("Failed to connect to X11");
  return line;
}

}  // namespace

int main() {
  std::printf("%u\n", connectToX11());
  return 0;
}
