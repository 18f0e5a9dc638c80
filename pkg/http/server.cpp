#include "pkg/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>

#include "pkg/log/logger.hpp"
#include "pkg/platform/fd.hpp"

namespace orv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Everything runs on one io_context; its plain executor (a pointer) keeps
// sockets, timers and coroutine frames smaller than the type-erased default.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable_t<Executor>{});

// A request body that is read and thrown away: the handlers never look at
// one, and a kept-alive connection must get past it.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

using RequestParser = bhttp::request_parser<DiscardBody>;

// The most of a request body that is read past to keep a connection.
constexpr std::uint64_t kMaxDiscardedBody = 1 << 20;

// Whether the body still to come after the answer is worth reading past to
// keep the connection: not one whose client holds it back until it sees an
// answer ("Expect: 100-continue"; it may then never come), and not one
// larger than the bound.
bool readPastBody(const RequestParser& parser) {
  if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) return false;
  const auto length = parser.content_length();
  return !length || *length <= kMaxDiscardedBody;
}

using BeastResponse = bhttp::response<bhttp::string_body>;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// Cancels the socket's pending read when `timeout` passes before the
// deadline is disarmed. The timer's handler shares only the small state,
// so a handler that runs late never touches a socket that is gone.
// Not beast::tcp_stream::expires_after: that bounds every operation of the
// stream, and only the header may be timed here, never an idle connection,
// a body or a response; a bare socket also keeps an idle connection small.
class Deadline {
 public:
  Deadline(Socket& socket, Duration timeout)
      : timer_(socket.get_executor(), timeout), state_(std::make_shared<State>(&socket)) {
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || !state->socket) return;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  void disarm() {
    state_->socket = nullptr;
    timer_.cancel();
  }

 private:
  struct State {
    explicit State(Socket* s) : socket(s) {}
    Socket* socket;
  };
  Timer timer_;
  std::shared_ptr<State> state_;
};

// The answer to a request that cannot be parsed, or none: a peer that
// closed or stalled gets no answer.
std::optional<bhttp::status> rejectStatus(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return std::nullopt;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  return bhttp::status::bad_request;
}

BeastResponse toBeast(Response&& response, unsigned version, bool keepAlive) {
  BeastResponse res(static_cast<bhttp::status>(response.status), version);
  for (auto& [name, value] : response.headers) res.set(name, value);
  res.body() = std::move(response.body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

Task<void> reject(Socket& socket, bhttp::status status) {
  BeastResponse res(status, 11);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(view(obsolete_reason(status)));
  res.keep_alive(false);
  res.prepare_payload();
  co_await bhttp::async_write(socket, res, kNoThrow);
}

// Serves requests while bytes of one are at hand. True when the connection
// stays open for the next request. Its frame, parser and buffer exist
// only while a request is in progress, so an idle connection costs little.
Task<bool> serveRequests(Socket& socket, const Router& router, const ServerOptions& options) {
  beast::flat_buffer buffer;
  do {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    // The body is never stored, only read past once the answer is out;
    // its bound is applied then, not to the header's Content-Length.
    parser.body_limit(boost::none);
    Deadline deadline(socket, options.headerTimeout);
    auto [readErr, n] = co_await bhttp::async_read_header(socket, buffer, parser, kNoThrow);
    deadline.disarm();
    if (readErr) {
      if (auto status = rejectStatus(readErr)) co_await reject(socket, *status);
      co_return false;
    }
    // Answered as soon as the header is in: no handler reads a body, and a
    // client may wait for the answer before it sends one.
    const auto& req = parser.get();
    const Request request{view(req.method_string()), view(req.target()), view(req[bhttp::field::accept]),
                          view(req[bhttp::field::accept_encoding])};
    Response response;
    router.Serve(request, response);
    const bool bodyPending = !parser.is_done();
    const bool keepAlive = req.keep_alive() && (!bodyPending || readPastBody(parser));
    BeastResponse res = toBeast(std::move(response), req.version(), keepAlive);
    beast::error_code writeErr;
    if (req.method() == bhttp::verb::head) {
      bhttp::response_serializer<bhttp::string_body> serializer(res);
      std::tie(writeErr, n) = co_await bhttp::async_write_header(socket, serializer, kNoThrow);
    } else {
      std::tie(writeErr, n) = co_await bhttp::async_write(socket, res, kNoThrow);
    }
    if (writeErr || !keepAlive) co_return false;
    if (bodyPending) {
      // The bound also holds for a chunked body, whose length is not known.
      parser.body_limit(kMaxDiscardedBody);
      auto [bodyErr, m] = co_await bhttp::async_read(socket, buffer, parser, kNoThrow);
      if (bodyErr) co_return false;
    }
  } while (buffer.size() > 0);
  co_return true;
}

// How long a closing connection is read past for its peer to see the end.
constexpr Duration kLingerTime = std::chrono::seconds(2);

// The end of a connection whose peer may still be sending (pipelined
// requests after one answered 400, a body not read past): closing a socket
// with input unread makes the kernel send a reset, which throws away the
// answers still queued for a peer that reads slowly, the last one with
// them. So the sending side is shut, and what comes in is read and dropped
// until the peer closes too, for at most kLingerTime and
// kMaxDiscardedBody bytes.
Task<void> lingeringClose(Socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  Deadline deadline(socket, kLingerTime);
  char sink[4096];
  for (std::uint64_t dropped = 0; dropped < kMaxDiscardedBody;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) break;
    dropped += n;
  }
}

Task<void> session(Socket socket, const Router& router, const ServerOptions& options) {
  while (co_await serveRequests(socket, router, options)) {
    // Idle: no buffer and no timer until the next request's first bytes.
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
    if (ec) break;
  }
  co_await lingeringClose(socket);
}

// TCP keep-alive probes on an idle connection: a peer that vanished without
// a word (power lost, a NAT entry expired) is found gone about a minute
// after its last packet and its connection ends, while a live idle peer
// answers the probes and stays as long as it likes.
void keepProbing(Socket& socket) {
  constexpr int kIdleSeconds = 30, kIntervalSeconds = 10, kProbes = 3;
  const int fd = socket.native_handle();
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kIdleSeconds, sizeof kIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kIntervalSeconds, sizeof kIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kProbes, sizeof kProbes);
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

std::string reasonText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::errnoText(ec.value());
  return ec.message();
}

Task<std::string> acceptLoop(Acceptor& acceptor, const Router& router, const ServerOptions& options) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const std::string where = "accept tcp " + endpointText(acceptor.local_endpoint(ec)) + ": ";
  AcceptBackoff backoff;
  Timer timer(executor);
  for (;;) {
    auto [err, socket] = co_await acceptor.async_accept(kNoThrow);
    if (err) {
      const std::string text = where + reasonText(err);
      if (err.category() != boost::system::system_category() || !isTemporaryAcceptError(err.value())) {
        co_return text;
      }
      const Duration pause = backoff.next();
      options.log->print("http: Accept error: " + text + "; retrying in " + platform::formatDuration(pause));
      timer.expires_after(pause);
      co_await timer.async_wait(kNoThrow);
      continue;
    }
    backoff.reset();
    socket.set_option(tcp::no_delay(true), ec);
    keepProbing(socket);
    asio::co_spawn(executor, session(std::move(socket), router, options), asio::detached);
  }
}

}  // namespace

Duration AcceptBackoff::next() {
  using std::chrono::milliseconds;
  pause_ = pause_ == Duration::zero() ? Duration(milliseconds(5)) : std::min<Duration>(2 * pause_, milliseconds(1000));
  return pause_;
}

bool isTemporaryAcceptError(int errnum) {
  switch (errnum) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The calls are made directly, not through an Asio acceptor, so that each
// failure names its call ("bind: address already in use") and a missing
// IPv6 stack falls back to IPv4.
platform::Result<platform::Fd> Listen(std::uint16_t port) {
  const std::string prefix = "listen tcp :" + std::to_string(port) + ": ";
  auto failed = [&](std::string_view call) {
    return std::unexpected(platform::osError(errno).wrap(prefix + std::string(call) + ": "));
  };
  platform::Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const bool v6 = fd.valid();
  if (!v6 && errno == EAFNOSUPPORT) fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed("socket");

  const int on = 1, off = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (v6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) return failed("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return failed("listen");
  return fd;
}

std::uint16_t localPort(int listenFd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Error Serve(platform::Fd listener, const Router& router, const ServerOptions& options, std::stop_token stop) {
  asio::io_context ioc(1);  // run by this thread alone
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return platform::osError(errno).wrap("serve: getsockname: ");
  }
  Acceptor acceptor(ioc.get_executor());
  boost::system::error_code ec;
  acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.get(), ec);
  if (ec) return Error("serve: " + reasonText(ec), ec.value());
  listener.release();  // the acceptor's now

  std::optional<Error> result;
  asio::co_spawn(ioc, acceptLoop(acceptor, router, options), [&](std::exception_ptr failure, std::string text) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        text = std::string("http: server failed: ") + e.what();
      } catch (...) {
        text = "http: server failed";
      }
    }
    result.emplace(std::move(text));
    ioc.stop();
  });
  // Stopping the context leaves every coroutine where it is; destroying the
  // context then closes the listener and every connection.
  std::stop_callback onStop(stop, [&ioc] { ioc.stop(); });
  ioc.run();
  return result.value_or(Error("http: server stopped"));
}

Error ListenAndServe(const Router& router, std::uint16_t port, const ServerOptions& options) {
  auto listener = Listen(port);
  if (!listener) return listener.error();
  return Serve(std::move(*listener), router, options);
}

}  // namespace orv::http
