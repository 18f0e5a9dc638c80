#include "pkg/http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "test/support/eventually.hpp"
#include "test/support/http_client.hpp"
#include "test/support/log_capture.hpp"

namespace orv::http {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::tcpEstablished;

// A connection whose sends and connect must succeed.
class Client : public testsupport::HttpConnection {
 public:
  explicit Client(std::uint16_t port, int receiveBuffer = 0) : HttpConnection(port, receiveBuffer) {
    EXPECT_TRUE(connected());
  }
  void send(std::string_view data) { ASSERT_TRUE(offer(data)); }
};

class ServerTest : public ::testing::Test {
 protected:
  static constexpr auto kHeaderTimeout = 300ms;

  void SetUp() override { start({.headerTimeout = kHeaderTimeout, .maxHeaderBytes = 4096}); }

  // Serves the test's routes with `options`, logging into the test's log.
  void start(ServerOptions options) {
    options.log = &log_.stdLogger();
    router_.Handle("/echo", [](const Request& r, Response& w) {
      w.set("Content-Type", "text/plain");
      w.body = std::string(r.method) + " " + std::string(r.target) + " [" + std::string(r.accept) + "] [" +
               std::string(r.acceptEncoding) + "]";
    });
    router_.Handle("/throw", [](const Request&, Response&) { throw std::runtime_error("handler failed"); });
    auto listener = Listen(0);
    ASSERT_TRUE(listener) << listener.error().text();
    port_ = localPort(listener->get());
    server_ = std::jthread([this, listener = std::move(*listener), options](std::stop_token stop) mutable {
      error_ = Serve(std::move(listener), router_, options, stop).text();
    });
  }

  void TearDown() override {
    server_.request_stop();
    server_.join();
    EXPECT_EQ(error_, "http: server stopped");
    EXPECT_EQ(log_.text(), "");
  }

  Router router_;
  testsupport::LogCapture log_;
  std::uint16_t port_ = 0;
  std::jthread server_;
  std::string error_;
};

// The agent's own header bound, 1 MiB, and its own time for a header, 3 s:
// under the thread sanitizer a header near the bound takes 30 to 100 ms to
// arrive and be parsed on an idle machine, too near the fixture's 300 ms on
// a busy one.
class ProductionLimitsTest : public ServerTest {
 protected:
  void SetUp() override { start(ServerOptions{}); }
};

TEST_F(ServerTest, MethodsKeepAliveAndPipelining) {
  Client c(port_);
  // GET, HEAD, POST with a body, and two pipelined requests, on one connection.
  c.send("GET /echo?q=1 HTTP/1.1\r\nHost: x\r\nAccept: a/b\r\nAccept: c/d\r\nAccept-Encoding: gzip\r\n\r\n");
  std::string r = c.response();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\nGET /echo?q=1 [a/b] [gzip]")) << r;

  c.send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.response(true);
  EXPECT_NE(std::string::npos, r.find("Content-Length: 16\r\n")) << r;  // the length of "HEAD /echo [] []"

  c.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.response().ends_with("POST /echo [] []"));
  EXPECT_TRUE(c.response().ends_with("POST /echo [] []"));
  r = c.response();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 404 Not Found\r\n")) << r;
  EXPECT_TRUE(r.ends_with("404 page not found\n")) << r;
}

// The answer goes out once the header is in, before any body: a client
// holding its body back, or waiting for "100 Continue", is not left
// waiting. A body that then comes is read past, up to a bound; beyond it,
// or behind an expectation, the connection closes after the answer.
TEST_F(ServerTest, AnswersBeforeTheBodyThenReadsPastOrCloses) {
  Client held(port_);
  held.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
  std::string r = held.response();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_EQ(r.find("Connection: close"), std::string::npos) << r;
  held.send("0123456789GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(held.response().ends_with("GET /echo [] []"));

  Client chunked(port_);
  chunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n");
  EXPECT_TRUE(chunked.response().starts_with("HTTP/1.1 200 OK\r\n"));
  chunked.send("3\r\nabc\r\n0\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(chunked.response().ends_with("GET /echo [] []"));

  const std::string overBound = std::to_string((1 << 20) + 1);
  for (const std::string& header :
       std::vector<std::string>{"Content-Length: 5\r\nExpect: 100-continue",
                                "Content-Length: 5\r\nExpect: 100-Continue", "Content-Length: " + overBound}) {
    SCOPED_TRACE(header);
    Client closing(port_);
    closing.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + header + "\r\n\r\n");
    r = closing.response();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(closing.closedSilently());
  }

  // A chunked body past the bound is read up to it, then the connection
  // closes.
  Client longChunked(port_);
  longChunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_TRUE(longChunked.response().starts_with("HTTP/1.1 200 OK\r\n"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  for (int i = 0; i < 17; ++i) longChunked.send(chunk);
  EXPECT_TRUE(longChunked.closedSilently());
}

TEST_F(ServerTest, Http10ClosesUnlessKeptAlive) {
  Client kept(port_);
  kept.send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(kept.response().starts_with("HTTP/1.0 200 OK\r\n"));
  kept.send("GET /echo HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(kept.response().ends_with("GET /echo [] []"));
  EXPECT_TRUE(kept.closedSilently());

  Client closing(port_);
  closing.send("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(closing.response().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(closing.closedSilently());
}

TEST_F(ServerTest, HeaderTimeoutButNoIdleTimeout) {
  Client stalled(port_), silent(port_), idle(port_);
  stalled.send("GET /echo HTTP/1.1\r\nHost:");
  idle.send("GET /echo HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(idle.response().starts_with("HTTP/1.1 200 OK\r\n"));

  EXPECT_TRUE(stalled.closedSilently());
  EXPECT_TRUE(silent.closedSilently());  // the clock runs from accept

  // Idle for well past the header timeout, then a request split in two
  // parts that together arrive in time.
  std::this_thread::sleep_for(3 * kHeaderTimeout);
  idle.send("GET /echo HTTP/1.1\r\n");
  std::this_thread::sleep_for(kHeaderTimeout / 3);
  idle.send("\r\n");
  EXPECT_TRUE(idle.response().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ServerTest, MalformedRequestsAreRejectedAndClosed) {
  const std::string smuggled = "GET /echo HTTP/1.1\r\n\r\n";
  struct Case {
    std::string request, status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /echo HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // A last coding other than chunked leaves the body's end unknown: the
      // request that seems to follow is never answered.
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    Client client(port_);
    client.send(c.request);
    EXPECT_TRUE(client.response().starts_with(c.status)) << c.request.substr(0, 40);
    EXPECT_TRUE(client.closedSilently());
  }
}

// Whatever one request carries, it ends its own connection at most: a
// header within the bound is served whatever the length of its fields, a
// larger one is answered 431; after the answer, chunked framing that does
// not fit its bound (a chunk-size line with its extensions, the trailer
// section) or that runs past the bound of what is read past closes the
// connection.
TEST_F(ProductionLimitsTest, LongFieldsAndFramingEndOneConnectionAtMost) {
  const std::string field(65534, 'a'), mib(1 << 20, 'a');
  const std::string chunkedPost = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string smallChunks;
  for (int i = 0; i < 1100; ++i) smallChunks += "1;e=" + std::string(1000, 'e') + "\r\nx\r\n";
  struct Case {
    std::string name, header, after, status;
    bool keptAlive;
  };
  const Case cases[] = {
      {"field value", "GET /echo HTTP/1.1\r\nX: " + field + "\r\n\r\n", "", "200", true},
      {"field name", "GET /echo HTTP/1.1\r\n" + field + ": x\r\n\r\n", "", "200", true},
      {"Accept", "GET /echo HTTP/1.1\r\nAccept: " + field + "\r\n\r\n", "", "200", true},
      {"1 MiB field", "GET /echo HTTP/1.1\r\nX: " + mib + "\r\n\r\n", "", "431", false},
      {"1 MiB target", "GET /echo?" + mib + " HTTP/1.1\r\n\r\n", "", "431", false},
      {"small framing", chunkedPost, "3;e=" + std::string(1000, 'e') + "\r\nabc\r\n0\r\nT: x\r\n\r\n", "200", true},
      {"trailer", chunkedPost, "0\r\nT: " + field + "\r\n\r\n", "200", false},
      {"1 MiB trailer", chunkedPost, "0\r\nT: " + mib + "\r\n\r\n", "200", false},
      {"chunk extension", chunkedPost, "1;e=" + mib + "\r\nx\r\n0\r\n\r\n", "200", false},
      {"size digits", chunkedPost, std::string(1 << 20, '0') + "1\r\nx\r\n0\r\n\r\n", "200", false},
      {"framing past the bound", chunkedPost, smallChunks + "0\r\n\r\n", "200", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.offer(c.header);
    std::string r = client.response();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 " + c.status + " ")) << r.substr(0, 60);
    client.offer(c.after);
    if (c.keptAlive) {
      client.send("GET /echo HTTP/1.1\r\n\r\n");
      EXPECT_TRUE(client.response().ends_with("GET /echo [] []"));
    } else {
      EXPECT_TRUE(client.closedSilently());
    }
  }
  Client after(port_);
  after.send("GET /echo HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(after.response().starts_with("HTTP/1.1 200 OK\r\n"));
}

// A handler that throws ends its connection, unanswered, and nothing more.
TEST_F(ServerTest, AHandlerThatThrowsEndsItsConnectionAlone) {
  Client failing(port_);
  failing.send("GET /throw HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(failing.closedSilently());
  Client next(port_);
  next.send("GET /echo HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(next.response().starts_with("HTTP/1.1 200 OK\r\n"));
}

// A connection closed while its peer is still sending (pipelined requests
// behind a malformed one) ends without a reset: the answers queued for a
// peer that reads slowly all reach it, the 400 last.
TEST_F(ServerTest, SlowReaderGetsEveryAnswerBeforeTheClose) {
  Client slow(port_, 4096);
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += "GET /echo HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(tcpEstablished(port_, slow.localPort())) << "the server's side of the connection is not found";
  slow.send(requests + "BAD\r\n\r\n" + std::string(3000, 'x'));
  // Nothing is read before the server has answered everything and ended its
  // side of the connection: the answers then wait unread when it closes,
  // which a reset would throw away.
  ASSERT_TRUE(eventually([&] { return !tcpEstablished(port_, slow.localPort()); }))
      << "the server did not end the connection";
  for (int i = 0; i < 200; ++i) {
    const std::string r = slow.response();
    ASSERT_TRUE(r.ends_with("\r\n\r\nGET /echo [] []")) << "answer " << i << ": " << r;
  }
  EXPECT_TRUE(slow.response().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(slow.closedSilently());
}

// Shutting the listener down is an accept failure that is not temporary:
// serving ends with it.
TEST(Serve, EndsWithAnAcceptFailureThatIsNotTemporary) {
  auto listener = Listen(0);
  ASSERT_TRUE(listener) << listener.error().text();
  const std::uint16_t port = localPort(listener->get());
  const int spare = ::dup(listener->get());
  Router router;
  std::string error;
  std::thread server([&] { error = Serve(std::move(*listener), router).text(); });
  ::shutdown(spare, SHUT_RDWR);
  server.join();
  ::close(spare);
  EXPECT_TRUE(error.starts_with("accept tcp [::]:" + std::to_string(port) + ": ")) << error;
}

TEST(Listen, PortInUse) {
  auto first = Listen(0);
  ASSERT_TRUE(first);
  const std::uint16_t port = localPort(first->get());
  auto second = Listen(port);
  ASSERT_FALSE(second);
  EXPECT_EQ("listen tcp :" + std::to_string(port) + ": bind: address already in use", second.error().text());
}

TEST(AcceptBackoff, DoublesToOneSecondAndResets) {
  AcceptBackoff b;
  std::vector<std::string> got;
  for (int i = 0; i < 10; ++i) got.push_back(platform::formatDuration(b.next()));
  EXPECT_EQ((std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"}),
            got);
  b.reset();
  EXPECT_EQ("5ms", platform::formatDuration(b.next()));
}

}  // namespace
}  // namespace orv::http
