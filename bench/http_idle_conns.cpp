// Opens N kept-alive connections to 127.0.0.1:PORT, makes one request on
// each, then holds them idle until standard input closes.
//   http_idle_conns PORT N
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test/support/http_client.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT N\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = orv::testsupport::connectLoopback(port);
    if (fd < 0 || ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        !orv::testsupport::readResponse(fd)) {
      std::perror("connection");
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
