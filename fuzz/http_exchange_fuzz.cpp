// A whole HTTP exchange through the server's request path, in process: the
// input goes to the real server, with the agent's limits, over a loopback
// connection, which is then half-closed. What comes back must be a run of
// well-formed HTTP/1.x answers, one per request, and then the end of the
// connection; each answer is 200, 400, 404, 431 or 500 with a Content-Length
// that frames its body exactly; none follows one that closes the
// connection; 200, 404 and 500 answer only a complete header. The server
// never holds more memory at once than its bounds allow one connection.
//
// The router is the agent's ("/metrics" and "/debug/vars" over a registry
// of its three gauges) plus "/failing", whose gathering fails (500).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sanitizer/allocator_interface.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "fuzz/check.hpp"
#include "fuzz/oracles.hpp"
#include "pkg/http/debug_vars.hpp"
#include "pkg/http/metrics_handler.hpp"
#include "pkg/http/server.hpp"
#include "pkg/metrics/registry.hpp"
#include "pkg/platform/fd.hpp"
#include "test/support/agent_gauges.hpp"
#include "test/support/gzip.hpp"

namespace {

using namespace orv;

// The most the server may hold at once for one connection: the buffer of a
// header at the bound while it grows, the parts of the header kept for the
// handlers, and a margin for the connection's own state.
const size_t kMaxServerBytes = 2 * http::ServerOptions{}.maxHeaderBytes + (1 << 20);

// What the server's thread has allocated and not freed, its most at once
// since `peak` was last set, and its amount when the exchange began.
std::atomic<int64_t> live{0}, peak{0}, atStart{0};
thread_local bool counted = false;

void onMalloc(const volatile void*, size_t size) {
  if (!counted) return;
  const int64_t now = live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  for (int64_t high = peak.load(); now > high && !peak.compare_exchange_weak(high, now);) {
  }
}
void onFree(const volatile void* p) {
  if (counted) live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}

// What the server may hold besides the parts of a request it hands its
// handler: the connection's frames and socket, and input read with the
// header but not yet parsed.
constexpr int64_t kConnectionBytes = 256 << 10;

// `handler`, behind a check that while a request is answered the server
// holds no more than the parts of it that the handler is given and the
// connection's own: the rest of the header, and anything buffered for
// earlier requests, is freed by then. The handler's own work is not
// counted: negotiating a long Accept header may take many times its size,
// for a moment, and is no connection's standing memory.
http::Handler watched(http::Handler handler) {
  return [handler = std::move(handler)](const http::Request& request, http::Response& response) {
    const int64_t held = live.load() - atStart.load();
    const size_t given =
        request.method.size() + request.target.size() + request.accept.size() + request.acceptEncoding.size();
    FUZZ_CHECK(held <= static_cast<int64_t>(given) + kConnectionBytes,
               "the server holds %lld bytes while it answers a request of %zu", static_cast<long long>(held), given);
    counted = false;
    handler(request, response);
    counted = true;
  };
}

class FailingGatherer final : public metrics::Gatherer {
 public:
  metrics::Gathered Gather() const override { return {{}, platform::Error("gathering failed")}; }
};

// Serves on a loopback port for the life of the process.
uint16_t serverPort() {
  static const uint16_t port = [] {
    auto* registry = new metrics::Registry;
    const auto gauges = testsupport::registerAgentGauges(*registry);
    gauges.cefclients->Set(2);
    gauges.tunnel->Set(1);
    auto* router = new http::Router;
    router->Handle("/metrics", watched(http::ExpositionHandler(*registry)));
    router->Handle("/failing", watched(http::ExpositionHandler(*new FailingGatherer)));
    http::HandleDebugVars(*router, {"orv-monitoring-agent"});
    FUZZ_CHECK(__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0);

    platform::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    FUZZ_CHECK(listener.valid());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::listen(listener.get(), 64) == 0);
    const uint16_t bound = http::localPort(listener.get());
    std::thread([listener = std::move(listener), router]() mutable {
      counted = true;
      const auto failure = http::Serve(std::move(listener), *router);
      FUZZ_CHECK(false, "the server stopped: %s", failure.text().c_str());
    }).detach();
    return bound;
  }();
  return port;
}

// Sends `input`, half-closes, and reads until the server closes.
std::string exchange(std::string_view input) {
  const platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  FUZZ_CHECK(fd.valid());
  // A server that neither answers nor closes is a finding, not a stall.
  const timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Closed with a reset, so that no connection waits in TIME_WAIT and a long
  // run does not use the ephemeral ports up.
  const linger abort{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  // A small window, so that answers queue at the server as they do for a
  // slow reader, and the way the server closes decides whether they arrive.
  const int window = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(serverPort());
  int connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (connected < 0 && errno == EINTR) {
    // libFuzzer's timer signal interrupts a connect that waits for room in
    // the accept queue; the connection goes on being made, and its outcome
    // is the socket's error once it is writable.
    pollfd p{fd.get(), POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    connected = error == 0 ? 0 : -1;
    errno = error;
  }
  FUZZ_CHECK(connected == 0, "connect: errno %d", errno);
  // The server may answer and close before it has read everything.
  for (size_t sent = 0; sent < input.size();) {
    const ssize_t n = ::send(fd.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    FUZZ_CHECK(!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)), "no answer and no close within 10 s");
    if (n <= 0) break;  // the end, or a reset after the answers
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) ||
          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

// Header ends in the input: an upper bound on the requests it holds.
size_t headerEnds(std::string_view input) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < input.size(); ++i) {
    if (input[i] == '\n' &&
        (input[i + 1] == '\n' || (input[i + 1] == '\r' && i + 2 < input.size() && input[i + 2] == '\n'))) {
      ++n;
    }
  }
  return n;
}

// The head of one answer: its status code and what frames and describes
// its body.
struct Head {
  std::string_view code;
  size_t length = 0;
  bool close = false;
  std::string_view type;
  bool gzip = false;
};

// Checks the head of the answer at the start of `out` and removes it.
Head takeHead(std::string_view& out) {
  const size_t end = out.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string_view::npos, "an answer without the end of its header");
  std::string_view lines = out.substr(0, end + 2);
  out.remove_prefix(end + 4);

  const size_t eol = lines.find("\r\n");
  const std::string_view status = lines.substr(0, eol);
  lines.remove_prefix(eol + 2);
  FUZZ_CHECK(status.starts_with("HTTP/1.1 ") || status.starts_with("HTTP/1.0 "), "status line [%.*s]",
             static_cast<int>(status.size()), status.data());
  FUZZ_CHECK(status.size() > 13 && status[12] == ' ', "status line [%.*s]", static_cast<int>(status.size()),
             status.data());
  Head head;
  head.code = status.substr(9, 3);
  FUZZ_CHECK(head.code == "200" || head.code == "400" || head.code == "404" || head.code == "431" || head.code == "500",
             "status %.*s", static_cast<int>(head.code.size()), head.code.data());
  head.close = status.starts_with("HTTP/1.0 ");
  std::optional<size_t> length;
  while (!lines.empty()) {
    const size_t lineEnd = lines.find("\r\n");
    const std::string_view line = lines.substr(0, lineEnd);
    lines.remove_prefix(lineEnd + 2);
    const size_t colon = line.find(':');
    FUZZ_CHECK(colon != std::string_view::npos && isToken(line.substr(0, colon)), "header line [%.*s]",
               static_cast<int>(line.size()), line.data());
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (name == "Content-Length") {
      FUZZ_CHECK(!length, "two lengths");
      size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      FUZZ_CHECK(ec == std::errc() && p == value.data() + value.size(), "length [%.*s]", static_cast<int>(value.size()),
                 value.data());
      length = n;
    } else if (name == "Connection") {
      if (value == "close") head.close = true;
      if (value == "keep-alive") head.close = false;
    } else if (name == "Content-Type") {
      head.type = value;
    } else if (name == "Content-Encoding") {
      FUZZ_CHECK(value == "gzip" && head.code == "200");
      head.gzip = true;
    }
    FUZZ_CHECK(name != "Transfer-Encoding", "chunked answers are not expected");
  }
  FUZZ_CHECK(length.has_value(), "an answer without Content-Length");
  head.length = *length;
  return head;
}

// Checks the body that `head` frames at the start of `out` and removes it.
// An answer to HEAD has none (no body of ours begins with a status line).
void takeBody(std::string_view& out, const Head& head, std::string_view input) {
  std::string_view body;
  if (head.length > 0 && (out.empty() || out.starts_with("HTTP/1."))) {
    FUZZ_CHECK(head.code == "200" || head.code == "404" || head.code == "500");
    FUZZ_CHECK(input.find("HEAD") != std::string_view::npos, "a body is missing");
  } else {
    FUZZ_CHECK(out.size() >= head.length, "a body cut short");
    body = out.substr(0, head.length);
    out.remove_prefix(head.length);
  }
  if (head.code == "404") FUZZ_CHECK(body.empty() || body == "404 page not found\n");
  if (head.code == "400") FUZZ_CHECK(body == "400 Bad Request" && head.close);
  if (head.code == "431") FUZZ_CHECK(body == "431 Request Header Fields Too Large" && head.close);
  if (head.code == "500") {
    FUZZ_CHECK(body.empty() || body == "An error has occurred while serving metrics:\n\ngathering failed\n");
  }
  if (head.code == "200") {
    const std::string_view type = head.type;
    const bool text = type.starts_with("text/plain; version=0.0.4; charset=utf-8; escaping=");
    const bool json = type == "application/json; charset=utf-8";
    FUZZ_CHECK(
        text || json ||
            type.starts_with("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding="),
        "type [%.*s]", static_cast<int>(type.size()), type.data());
    // The body arrives whole, compressed when it says so.
    if (!body.empty()) {
      std::optional<std::string> plain = std::string(body);
      if (head.gzip) plain = orv::testsupport::gunzip(body, 1 << 16);
      FUZZ_CHECK(plain.has_value(), "a gzip body that does not unpack");
      if (text)
        FUZZ_CHECK(plain->starts_with("# HELP vaz_cefclient_processes ") &&
                   plain->ends_with("vaz_stuck_on_colour 0\n"));
      if (json) FUZZ_CHECK(plain->starts_with("{\n\"cmdline\": [") && plain->ends_with("}\n"));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int64_t before = live.load();
  atStart.store(before);
  peak.store(before);
  const std::string out = exchange(input);
  const int64_t held = peak.load() - before;
  FUZZ_CHECK(held <= static_cast<int64_t>(kMaxServerBytes), "the server held %lld bytes at once",
             static_cast<long long>(held));
  std::string_view rest = out;
  size_t answered = 0;
  while (!rest.empty()) {
    const Head head = takeHead(rest);
    if (head.code == "200" || head.code == "404" || head.code == "500") ++answered;
    takeBody(rest, head, input);
    FUZZ_CHECK(!head.close || rest.empty(), "an answer after one that closes the connection");
  }
  FUZZ_CHECK(answered <= headerEnds(input), "%zu answers to %zu headers", answered, headerEnds(input));
  // A plain request is answered as the router says.
  for (const auto& [request, status] :
       {std::pair{"GET /metrics HTTP/1.1\r\n\r\n", " 200 "}, std::pair{"GET /debug/vars HTTP/1.1\r\n\r\n", " 200 "},
        std::pair{"GET / HTTP/1.1\r\n\r\n", " 404 "}, std::pair{"GET /failing HTTP/1.1\r\n\r\n", " 500 "}}) {
    if (input.starts_with(request)) FUZZ_CHECK(out.substr(8, 5) == status, "%s", out.c_str());
  }
  return 0;
}
