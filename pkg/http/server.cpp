#include "pkg/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

// The parts of a request that the server and its handlers use: the request
// line, the first Accept and Accept-Encoding values, whether the client
// waits for "100 Continue", and whether it sent Transfer-Encoding. No other
// field is kept, so a field of any length within the header bound is taken;
// a body and its trailers are read past unseen.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(std::size_t maxHeaderBytes) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeaderBytes, UINT32_MAX)));
    // A body is never stored, only read past once the answer is out; its
    // bound is applied then, to every byte read, not to a Content-Length.
    body_limit(boost::none);
  }

  // Valid until forgetHead().
  Request request() const { return {method_, target_, accept_, acceptEncoding_}; }
  bool isHead() const { return verb_ == bhttp::verb::head; }
  unsigned version() const { return version_; }
  bool expectsContinue() const { return expectsContinue_; }
  // Frees what was kept of the header, once it has been answered.
  void forgetHead() {
    for (std::string* s : {&method_, &target_, &accept_, &acceptEncoding_}) std::string().swap(*s);
  }

 private:
  void on_request_impl(bhttp::verb verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    verb_ = verb;
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view, beast::string_view value, beast::error_code&) override {
    if (is_header_done()) return;  // a trailer
    auto first = [&value](bool& seen, std::string& into) {
      if (!std::exchange(seen, true)) into.assign(value.data(), value.size());
    };
    switch (name) {
      case bhttp::field::accept: first(seenAccept_, accept_); break;
      case bhttp::field::accept_encoding: first(seenAcceptEncoding_, acceptEncoding_); break;
      case bhttp::field::expect:
        if (!std::exchange(seenExpect_, true)) expectsContinue_ = beast::iequals(value, "100-continue");
        break;
      case bhttp::field::transfer_encoding: transferEncoding_ = true; break;
      default: break;
    }
  }
  void on_header_impl(beast::error_code& ec) override {
    // The parser takes a body as chunked only when chunked is the last
    // coding. With any other last coding the body's length cannot be known,
    // nor where the next request begins (RFC 9112, 6.3).
    if (transferEncoding_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  bhttp::verb verb_ = bhttp::verb::unknown;
  unsigned version_ = 11;
  std::string method_, target_, accept_, acceptEncoding_;
  bool seenAccept_ = false, seenAcceptEncoding_ = false, seenExpect_ = false;
  bool expectsContinue_ = false, transferEncoding_ = false;
};

// The most read from the socket at once.
constexpr std::size_t kReadSize = 64 << 10;
// The most of a request read past once it is answered: its body and the
// chunked framing around it alike.
constexpr std::uint64_t kMaxDiscardedBody = 1 << 20;
// The most held unread once the header is in: a chunk-size line with its
// extensions, or the trailer section, must fit in it whole.
constexpr std::size_t kMaxFraming = 16 << 10;

// Whether the body still to come after the answer is worth reading past to
// keep the connection: not one whose client holds it back until it sees an
// answer ("Expect: 100-continue"; it may then never come), and not one
// larger than the bound.
bool readPastBody(const RequestParser& parser) {
  if (parser.expectsContinue()) return false;
  const auto length = parser.content_length();
  return !length || *length <= kMaxDiscardedBody;
}

using BeastResponse = bhttp::response<bhttp::string_body>;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// Cancels the socket's pending read when `timeout` passes before the
// deadline is disarmed, and stays expired: a read that completed just as
// the time ran out escapes the cancel, so readers look at expired() before
// they read again. The timer's handler shares only the small state, so a
// handler that runs late never touches a socket that is gone.
// Not beast::tcp_stream::expires_after: that bounds every operation of the
// stream, and only the header may be timed here, never an idle connection,
// a body or a response; a bare socket also keeps an idle connection small.
class Deadline {
 public:
  Deadline(Socket& socket, Duration timeout)
      : timer_(socket.get_executor(), timeout), state_(std::make_shared<State>(&socket)) {
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || !state->socket) return;
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  bool expired() const { return state_->expired; }
  void disarm() {
    state_->socket = nullptr;
    timer_.cancel();
  }

 private:
  struct State {
    explicit State(Socket* s) : socket(s) {}
    Socket* socket;
    bool expired = false;
  };
  Timer timer_;
  std::shared_ptr<State> state_;
};

// What bounds one read of a request: the bytes held unparsed (a header, a
// chunk-size line or a trailer section that does not fit fails with
// buffer_overflow), the bytes parsed (past them, body_limit), and the time
// (past it, timed_out).
struct ReadBounds {
  std::size_t held;
  std::uint64_t parsed = UINT64_MAX;
  const Deadline* deadline = nullptr;
};

// Reads and parses until `done(parser)`, first what `buffer` holds, then
// what the socket gives, within `bounds`. Each parse runs here, in the
// connection's coroutine and never in a handler of the io_context, so
// whatever the parser throws fails this request alone, as a header too
// large.
template <class Done>
Task<beast::error_code> readUntil(Socket& socket, beast::flat_buffer& buffer, RequestParser& parser, ReadBounds bounds,
                                  Done done) {
  std::uint64_t parsed = 0;
  while (!done(parser)) {
    beast::error_code ec = bhttp::error::need_more;
    if (buffer.size() > 0) {
      try {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        parsed += used;
      } catch (const std::exception&) {
        co_return bhttp::error::header_limit;
      }
      if (parsed > bounds.parsed) co_return bhttp::error::body_limit;
      if (!ec) continue;
      if (ec != bhttp::error::need_more) co_return ec;
    }
    if (buffer.size() >= bounds.held) co_return bhttp::error::buffer_overflow;
    if (bounds.deadline != nullptr && bounds.deadline->expired()) co_return asio::error::timed_out;
    buffer.max_size(bounds.held);  // also caps the buffer's growth
    auto [readErr, n] = co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadSize)), kNoThrow);
    buffer.commit(n);
    if (readErr == asio::error::eof) {
      co_return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    if (readErr) co_return readErr;
  }
  co_return beast::error_code{};
}

// The answer to a request whose header cannot be read, or none: a peer
// that closed or stalled gets no answer.
std::optional<bhttp::status> rejectStatus(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return bhttp::status::request_header_fields_too_large;
  }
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

// Answers a request whose header is in; true when the answer went out.
Task<bool> answer(Socket& socket, const Router& router, const RequestParser& parser, bool keepAlive) {
  Response response;
  router.Serve(parser.request(), response);
  BeastResponse res = toBeast(std::move(response), parser.version(), keepAlive);
  beast::error_code ec;
  if (parser.isHead()) {
    bhttp::response_serializer<bhttp::string_body> serializer(res);
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(socket, serializer, kNoThrow);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(socket, res, kNoThrow);
  }
  co_return !ec;
}

// Serves requests while bytes of one are at hand. True when the connection
// stays open for the next request. Its frame, parser and buffer exist
// only while a request is in progress, so an idle connection costs little.
Task<bool> serveRequests(Socket& socket, const Router& router, const ServerOptions& options) {
  beast::flat_buffer buffer;
  do {
    RequestParser parser(options.maxHeaderBytes);
    Deadline deadline(socket, options.headerTimeout);
    const beast::error_code readErr =
        co_await readUntil(socket, buffer, parser, {options.maxHeaderBytes, UINT64_MAX, &deadline},
                           [](const RequestParser& p) { return p.is_header_done(); });
    deadline.disarm();
    if (readErr) {
      if (auto status = rejectStatus(readErr)) co_await reject(socket, *status);
      co_return false;
    }
    // A large header's buffer goes before the body is waited for, which a
    // client may hold back for as long as it likes.
    if (buffer.capacity() > kMaxFraming) buffer.shrink_to_fit();
    // Answered as soon as the header is in: no handler reads a body, and a
    // client may wait for the answer before it sends one.
    const bool bodyPending = !parser.is_done();
    const bool keepAlive = parser.keep_alive() && (!bodyPending || readPastBody(parser));
    if (!co_await answer(socket, router, parser, keepAlive) || !keepAlive) co_return false;
    parser.forgetHead();
    if (bodyPending) {
      const beast::error_code bodyErr = co_await readUntil(socket, buffer, parser, {kMaxFraming, kMaxDiscardedBody},
                                                           [](const RequestParser& p) { return p.is_done(); });
      if (bodyErr) co_return false;
    }
  } while (buffer.size() > 0);
  co_return true;
}

// How long, and for how many bytes at most, a closing connection is read
// past for its peer to see the end: enough for the requests a client
// pipelines or the body it sends before it reads an answer.
constexpr Duration kLingerTime = std::chrono::seconds(2);
constexpr std::uint64_t kMaxLingerBytes = 1 << 20;

// The end of a connection whose peer may still be sending (pipelined
// requests after one answered 400, a body not read past): closing a socket
// with input unread makes the kernel send a reset, which throws away the
// answers still queued for a peer that reads slowly, the last one with
// them. So the sending side is shut, and what comes in is read and dropped
// until the peer closes too, for at most kLingerTime and kMaxLingerBytes.
Task<void> lingeringClose(Socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  Deadline deadline(socket, kLingerTime);
  char sink[4096];
  for (std::uint64_t dropped = 0; dropped < kMaxLingerBytes && !deadline.expired();) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) break;
    dropped += n;
  }
}

// Nothing thrown while one connection is served leaves its coroutine: a
// request the parser cannot take is answered 431 above, and anything else
// (memory running out) ends this connection alone.
Task<void> session(Socket socket, const Router& router, const ServerOptions& options) {
  try {
    while (co_await serveRequests(socket, router, options)) {
      // Idle: no buffer and no timer until the next request's first bytes.
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
      if (ec) break;
    }
  } catch (...) {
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
    case ETIMEDOUT: return true;
    default: return false;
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
