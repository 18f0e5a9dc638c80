#pragma once
// The HTTP/1.0 and 1.1 server: an accept loop on the calling thread and one
// coroutine per connection, no limit on either.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "pkg/http/router.hpp"
#include "pkg/log/logger.hpp"
#include "pkg/platform/duration.hpp"
#include "pkg/platform/error.hpp"
#include "pkg/platform/fd.hpp"

namespace orv::http {

using platform::Duration;
using platform::Error;

struct ServerOptions {
  // Time to receive a whole request header, from accept or from the first
  // byte of the next request on a kept-alive connection. Nothing else is
  // timed: not idle connections, bodies or responses.
  Duration headerTimeout = std::chrono::seconds(3);
  // A larger header is answered 431 and the connection closed.
  std::size_t maxHeaderBytes = 1 << 20;
  // Takes the server's own error reports; must outlive serving.
  log::StdLogger* log = &log::Std();
};

// A listening TCP socket on every local address (IPv6 with IPv4 mapped,
// IPv4 alone where there is no IPv6) at `port`, 0 for any free port.
// Fails with "listen tcp :<port>: <call>: <reason>".
platform::Result<platform::Fd> Listen(std::uint16_t port);

// The port a listening socket is bound to.
std::uint16_t localPort(int listenFd);

// Serves `router` on `listener` on the calling thread. Returns when
// accepting fails for good, with that error, or with "http: server stopped"
// once `stop` is requested (a default token never is); open connections end
// with it. Temporary accept failures are logged through the options'
// standard logger and retried after a pause. No request ends serving or
// holds more than the header bound for long: a header over it is answered
// 431, and of what follows an answer at most 1 MiB is read past.
Error Serve(platform::Fd listener, const Router& router, const ServerOptions& options = {}, std::stop_token stop = {});

// Listen and Serve on `port`; returns the error that ended it.
Error ListenAndServe(const Router& router, std::uint16_t port = 8080, const ServerOptions& options = {});

// True for accept failures that pass: out of descriptors, buffers or
// memory, a connection that went away, an interrupted call.
bool isTemporaryAcceptError(int errnum);

// The pause after each accept failure in a row: 5ms, doubling, at most 1s.
class AcceptBackoff {
 public:
  Duration next();
  void reset() { pause_ = Duration::zero(); }

 private:
  Duration pause_{};
};

}  // namespace orv::http
