#include "pkg/x11/x11shm.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "pkg/x11/segment.hpp"
#include "pkg/x11/xcb_conn.hpp"
#include "test/support/eventually.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/scripted_x.hpp"
#include "test/support/xvfb.hpp"

namespace orv::x11 {
namespace {

using namespace std::chrono_literals;
using testsupport::allPixels;
using testsupport::LogCapture;
using testsupport::ownSegments;
using testsupport::ScriptedXServer;
using testsupport::SetupBuilder;
using testsupport::XvfbServer;

// A connection with both extensions, or a failure of the test.
std::unique_ptr<Conn> connected(XClient& client) {
  auto conn = testsupport::connectWithExtensions(client);
  if (!conn) {
    ADD_FAILURE() << conn.error().text();
    return nullptr;
  }
  return std::move(*conn);
}

bool uniform(const ImageData& image) {
  const auto b = image.bytes();
  return b.size() >= 4 && allPixels(image, b[0], b[1], b[2]);
}

// One 640x480 server for the capture tests, its root in the classic weave
// pattern until a test sets a colour.
class Capture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new XvfbServer("640x480x24", {"-retro"}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(server_->error(), "");
    conn_ = connected(client_);
    ASSERT_NE(conn_, nullptr);
  }

  static XvfbServer* server_;
  Client client_{server_->clientOptions()};
  std::unique_ptr<Conn> conn_;
};
XvfbServer* Capture::server_ = nullptr;

TEST_F(Capture, GivesTheWholeScreenInTheServersLayout) {
  const ScreenRecord screen = client_.DefaultScreen(*conn_);
  EXPECT_EQ(screen.widthInPixels, 640);
  EXPECT_EQ(screen.heightInPixels, 480);
  EXPECT_NE(screen.root, 0u);
  auto current = client_.CurrentScreen(*conn_);
  ASSERT_TRUE(current) << current.error().text();
  EXPECT_EQ(*current, (ScreenInfo{0, 0, 640, 480}));
  EXPECT_EQ(conn_->display(), server_->display());
  EXPECT_TRUE(client_.CanCapture(*conn_)) << "an Xvfb";

  auto patterned = client_.GetImageData(*conn_, 0, 0, 640, 480);
  ASSERT_TRUE(patterned) << patterned.error().text();
  EXPECT_EQ(patterned->size(), 1'228'800u);
  EXPECT_FALSE(uniform(*patterned)) << "the default root pattern";

  ASSERT_TRUE(server_->run({"xsetroot", "-solid", "#123456"}));
  auto solid = client_.GetImageData(*conn_, 0, 0, 640, 480);
  ASSERT_TRUE(solid) << solid.error().text();
  EXPECT_EQ(solid->size(), 1'228'800u);
  EXPECT_TRUE(allPixels(*solid, 0x56, 0x34, 0x12));

  auto corner = client_.GetImageData(*conn_, 600, 400, 40, 80);
  ASSERT_TRUE(corner) << corner.error().text();
  EXPECT_EQ(corner->size(), 40u * 80 * 4);
  EXPECT_TRUE(allPixels(*corner, 0x56, 0x34, 0x12));
}

struct BadRectangle {
  int x, y, width, height;
  const char* prefix;
};

const BadRectangle kBadRectangles[] = {
    {0, 0, 0, 480, "Failed to get SHM w/ invalid argument"},
    {0, 0, 640, 0, "Failed to get SHM w/ invalid argument"},
    {0, 0, 641, 480, "Failed to capture image "},
    {1, 0, 640, 480, "Failed to capture image "},
    {0, -1, 640, 480, "Failed to capture image "},
    {0, 0, -1, 1, "Failed to capture image "},  // 65535 wide
};

TEST_F(Capture, FailsWithTheStepsPrefixAndLeavesNoSegment) {
  for (int round = 0; round < 5; ++round) {
    for (const auto& c : kBadRectangles) {
      auto image = client_.GetImageData(*conn_, c.x, c.y, c.width, c.height);
      ASSERT_FALSE(image) << c.x << "," << c.y << " " << c.width << "x" << c.height;
      EXPECT_TRUE(image.error().text().starts_with(c.prefix)) << image.error().text();
      // After a round trip the server has handled the Detach, so the last
      // attachment of the segment is gone.
      ASSERT_TRUE(client_.QueryScreens(*conn_));
      EXPECT_TRUE(ownSegments().empty()) << "after " << c.width << "x" << c.height;
    }
    ASSERT_TRUE(client_.GetImageData(*conn_, 0, 0, 640, 480));
  }
  // The connection is still good after all those refusals.
  EXPECT_TRUE(client_.GetImageData(*conn_, 0, 0, 640, 480));
  conn_.reset();
  EXPECT_TRUE(testsupport::eventually([] { return ownSegments().empty(); })) << "once the connection is closed";
}

// A connection keeps one segment: made at its first capture, captured
// into in place again while the size stays, made again for another size,
// and gone with the connection. The view is the segment's.
TEST_F(Capture, KeepsOneSegmentForItsCaptures) {
  ASSERT_TRUE(server_->run({"xsetroot", "-solid", "#123456"}));
  auto first = client_.CaptureScreen(*conn_, 0, 0, 640, 480);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->format, (PixelFormat{24, 4, {0xff, 0xff, 0xff, 0}, 640, 2560}));
  ASSERT_EQ(first->bytes.size(), 1'228'800u);
  EXPECT_EQ(first->bytes[0], 0x56);
  const auto segments = ownSegments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].attached, 2u) << "the agent and the server";

  ASSERT_TRUE(server_->run({"xsetroot", "-solid", "#654321"}));
  auto again = client_.CaptureScreen(*conn_, 0, 0, 640, 480);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->bytes.data(), first->bytes.data());
  EXPECT_EQ(again->bytes[0], 0x21) << "the new picture where the old one was";
  auto copy = client_.GetImageData(*conn_, 0, 0, 640, 480);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_TRUE(allPixels(*copy, 0x21, 0x43, 0x65));
  EXPECT_NE(copy->data(), first->bytes.data());
  EXPECT_EQ(ownSegments().size(), 1u);
  EXPECT_EQ(ownSegments()[0].id, segments[0].id);

  auto corner = client_.CaptureScreen(*conn_, 600, 400, 40, 80);
  ASSERT_TRUE(corner) << corner.error().text();
  EXPECT_EQ(corner->bytes.size(), 40u * 80 * 4);
  ASSERT_TRUE(client_.QueryScreens(*conn_));  // the server has let go of the first
  const auto resized = ownSegments();
  ASSERT_EQ(resized.size(), 1u);
  EXPECT_NE(resized[0].id, segments[0].id);
  EXPECT_EQ(resized[0].size, 40u * 80 * 4);

  conn_.reset();
  EXPECT_TRUE(testsupport::eventually([] { return ownSegments().empty(); })) << "once the connection is closed";
}

// Every depth an X server runs at is captured whole, in its own layout:
// rows padded to the server's scanline unit, pixels of the format's size.
TEST(Depths, EachCapturedWholeInItsOwnLayout) {
  const struct {
    const char* depth;
    PixelFormat want;
  } cases[] = {
      {"8", {8, 1, {0xff, 0, 0, 0}, 97, 100}},
      {"16", {16, 2, {0xff, 0xff, 0, 0}, 97, 196}},
      {"24", {24, 4, {0xff, 0xff, 0xff, 0}, 97, 388}},
      {"30", {30, 4, {0xff, 0xff, 0xff, 0x3f}, 97, 388}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    XvfbServer server(std::string("97x31x") + c.depth);
    ASSERT_EQ(server.error(), "");
    ASSERT_TRUE(server.run({"xsetroot", "-solid", "#0000ff"}));
    Client client(server.clientOptions());
    auto conn = connected(client);
    ASSERT_NE(conn, nullptr);
    auto image = client.GetImageData(*conn, 0, 0, 97, 31);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->format(), c.want);
    EXPECT_EQ(image->size(), c.want.stride * 31);
  }
  EXPECT_TRUE(ownSegments().empty());
}

TEST(QueryScreens, ListsTheXineramaScreens) {
  // Two screens have XINERAMA only when asked for.
  XvfbServer server("640x480x24", {"-screen", "1", "320x240x24", "+xinerama"});
  ASSERT_EQ(server.error(), "");
  Client client(server.clientOptions());
  auto conn = connected(client);
  ASSERT_NE(conn, nullptr);
  auto screens = client.QueryScreens(*conn);
  ASSERT_TRUE(screens) << screens.error().text();
  // Xvfb stacks its screens at the origin.
  EXPECT_EQ(*screens, (std::vector<ScreenInfo>{{0, 0, 640, 480}, {0, 0, 320, 240}}));
  auto image = client.GetImageData(*conn, 0, 0, 640, 480);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->size(), 1'228'800u);
}

TEST(InitSHM, FailsWhenTheServerLacksMitShm) {
  XvfbServer server("640x480x24", {"-extension", "MIT-SHM"});
  ASSERT_EQ(server.error(), "");
  Client client(server.clientOptions());
  auto conn = client.NewConn();
  ASSERT_TRUE(conn) << conn.error().text();
  auto shm = client.InitSHM(**conn);
  ASSERT_FALSE(shm);
  EXPECT_EQ(shm.error().text(), "Failed to connect to SHM no extension named MIT-SHM on the server");
  EXPECT_TRUE(client.InitXinerama(**conn));
}

// Every operation on a connection whose server is gone fails with its own
// prefix, at once, and without SIGPIPE ending the process.
TEST(DeadServer, EveryOperationFails) {
  auto server = std::make_unique<XvfbServer>();
  ASSERT_EQ(server->error(), "");
  Client client(server->clientOptions());
  auto conn = connected(client);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(client.GetImageData(*conn, 0, 0, 640, 480));
  server->signal(SIGKILL);

  // Each operation's error text, empty when it succeeded.
  auto errorOf = [](const auto& result) { return result ? std::string() : result.error().text(); };
  const struct {
    const char* prefix;
    std::function<std::string()> call;
  } operations[] = {
      {"Failed to query screen ", [&] { return errorOf(client.GetImageData(*conn, 0, 0, 640, 480)); }},
      {"Failed to connect to SHM ", [&] { return errorOf(client.InitSHM(*conn)); }},
      {"Failed to init Xinerama ", [&] { return errorOf(client.InitXinerama(*conn)); }},
      {"Failed to query screens ", [&] { return errorOf(client.QueryScreens(*conn)); }},
      {"Failed to query screen size ", [&] { return errorOf(client.CurrentScreen(*conn)); }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& op : operations) EXPECT_TRUE(op.call().starts_with(op.prefix)) << op.prefix;
  }
  EXPECT_FALSE(conn->usable()) << "the break is the connection's";
  EXPECT_TRUE(ownSegments().empty());
}

// The screen count of a XINERAMA reply is the server's word; the reply's
// length is what was read. A count past the entries is refused, not read
// beyond the reply.
TEST(QueryScreens, RefusesACountPastTheReplysEntries) {
  struct Case {
    uint32_t claimed, sent;
    const char* wantError;  // empty: the screens are listed
  };
  const Case cases[] = {
      {1, 1, ""},
      {0, 0, ""},
      {2, 1, "Failed to query screens XINERAMA reply counts 2 screens but holds 1"},
      {0x10000000, 0, "Failed to query screens XINERAMA reply counts 268435456 screens but holds 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claimed);
    ScriptedXServer server(SetupBuilder{}.build(), c.claimed, c.sent);
    XcbConn conn(xcb_connect_to_fd(server.releaseClientFd(), nullptr), 0, std::nullopt);
    ASSERT_FALSE(conn.whyUnusable());
    Client client;
    ASSERT_TRUE(client.InitXinerama(conn));
    auto screens = client.QueryScreens(conn);
    if (*c.wantError == '\0') {
      ASSERT_TRUE(screens) << screens.error().text();
      EXPECT_EQ(*screens, std::vector<ScreenInfo>(c.sent, ScreenInfo{0, 0, 640, 480}));
    } else {
      ASSERT_FALSE(screens);
      EXPECT_EQ(screens.error().text(), c.wantError);
    }
  }
}

// A stopped server answers nothing: the capture gives up at its bound, and
// once the server runs again the same connection captures again; the late
// replies are not taken for answers to later requests.
TEST(StoppedServer, CaptureFailsWithinTheBoundThenTheConnectionServesAgain) {
  XvfbServer server("640x480x24", {"-retro"});
  ASSERT_EQ(server.error(), "");
  Client patient(server.clientOptions());  // set-up on a busy machine may take longer than the bound below
  auto conn = connected(patient);
  ASSERT_NE(conn, nullptr);
  Client client(server.clientOptions({.replyTimeout = 300ms, .connectTimeout = 300ms}));

  server.signal(SIGSTOP);
  auto image = client.GetImageData(*conn, 0, 0, 640, 480);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().text(), "Failed to query screen no reply from the X server within 300ms");
  EXPECT_TRUE(conn->usable()) << "an unanswered request is no break";
  auto another = client.NewConn();
  ASSERT_FALSE(another);
  EXPECT_EQ(another.error().text(), "Failed to initialise client no answer from the X server within 300ms");
  server.signal(SIGCONT);

  // The first capture after the pause may still queue behind the stale
  // requests; within a few the server has caught up.
  ASSERT_TRUE(server.run({"xsetroot", "-solid", "#0000ff"}));
  std::optional<Result<ImageData>> last;
  for (int i = 0; i < 5 && !(last && *last); ++i) last = patient.GetImageData(*conn, 0, 0, 640, 480);
  ASSERT_TRUE(last && *last) << last->error().text();
  EXPECT_EQ((*last)->size(), 1'228'800u);
  EXPECT_TRUE(allPixels(**last, 0xff, 0, 0));
  auto screens = patient.QueryScreens(*conn);
  ASSERT_TRUE(screens) << screens.error().text();
  EXPECT_EQ(*screens, (std::vector<ScreenInfo>{{0, 0, 640, 480}}));
  EXPECT_EQ(ownSegments().size(), 1u) << "the connection's";
}

// A capture the server answers late is never read: the capture fails at
// its bound, and the next one, whose reply the server sends only after it
// has written the late one, shows what the screen showed when it was
// asked, whether it was made at the late one's size or another.
TEST(StoppedServer, ALateCaptureIsNeverRead) {
  auto server = ScriptedXServer::onFreeDisplay();
  ASSERT_NE(server, nullptr);
  Client client({.replyTimeout = 200ms, .display = server->display(), .authorityFile = "/dev/null"});
  auto conn = connected(client);
  ASSERT_NE(conn, nullptr);
  const uint32_t kEarly = 0x00111111, kLate = 0x00222222, kNow = 0x00333333;
  auto holds = [](const Result<ImageView>& view, uint32_t pixel) {
    if (!view || view->bytes.empty()) return false;
    for (size_t i = 0; i < view->bytes.size(); i += 4) {
      if (std::memcmp(view->bytes.data() + i, &pixel, 4) != 0) return false;
    }
    return true;
  };
  for (const auto& [width, height] : {std::pair{64, 48}, std::pair{32, 24}}) {
    SCOPED_TRACE(width);
    server->fill(kEarly);
    ASSERT_TRUE(holds(client.CaptureScreen(*conn, 0, 0, 64, 48), kEarly));
    server->fill(kLate);
    server->answerCaptures(false);
    auto late = client.CaptureScreen(*conn, 0, 0, 64, 48);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "Failed to capture image no reply from the X server within 200ms");
    server->fill(kNow);
    server->answerCaptures(true);
    EXPECT_TRUE(holds(client.CaptureScreen(*conn, 0, 0, width, height), kNow));
    ASSERT_TRUE(client.QueryScreens(*conn));
    EXPECT_EQ(ownSegments().size(), 1u) << "the late capture's segment is gone";
  }
}

// A server's claimed size is its word: a screen beyond any real display is
// refused before a segment is made, and logged once a connection; an 8K
// screen is captured as any other.
TEST(HostileServer, ClaimedSizeBeyondAnyDisplayIsRefused) {
  auto server = ScriptedXServer::onFreeDisplay(SetupBuilder{.width = 16384, .height = 16384}.build());
  ASSERT_NE(server, nullptr);
  server->answerCaptures(false);
  LogCapture log;
  Client client({.replyTimeout = 200ms,
                 .display = server->display(),
                 .authorityFile = "/dev/null",
                 .log = log.logger("x11"),
                 .noteFd = log.fd()});
  auto conn = connected(client);
  ASSERT_NE(conn, nullptr);
  const std::string why =
      "a screen of 16384x16384 pixels is beyond any real display (at most 67108864 pixels "
      "are captured)";
  for (int i = 0; i < 3; ++i) {
    auto image = client.GetImageData(*conn, 0, 0, 16384, 16384);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().text(), "Failed to get SHM w/ " + why);
  }
  EXPECT_EQ(log.count("The X server claims " + why + ": it is not captured"), 1u) << log.text();
  EXPECT_TRUE(server->captures().empty());
  auto eightK = client.GetImageData(*conn, 0, 0, 7680, 4320);
  ASSERT_FALSE(eightK);
  EXPECT_EQ(eightK.error().text(), "Failed to capture image no reply from the X server within 200ms");
  // The server holds the capture, and the segment with it, until it ends.
  server.reset();
  EXPECT_TRUE(testsupport::eventually([] { return ownSegments().empty(); }));
}

// A capture names its segment on the server with the identifier the
// connection took once, so captures never use up the identifier range.
TEST_F(Capture, TakesNoResourceIdentifierOfItsOwn) {
  auto& conn = static_cast<XcbConn&>(*conn_);
  const uint32_t before = xcb_generate_id(conn.raw());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client_.GetImageData(*conn_, 0, 0, 64, 48));
  ASSERT_FALSE(client_.GetImageData(*conn_, 0, 0, 0, 48));
  const uint32_t after = xcb_generate_id(conn.raw());
  const uint32_t mask = xcb_get_setup(conn.raw())->resource_id_mask;
  EXPECT_EQ(after - before, mask & -mask) << "identifiers taken by the captures";
}

}  // namespace
}  // namespace orv::x11
