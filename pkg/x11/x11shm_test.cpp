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
#include <thread>

#include "pkg/x11/segment.hpp"
#include "pkg/x11/xcb_conn.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/scripted_x.hpp"
#include "test/support/xvfb.hpp"

namespace orv::x11 {
namespace {

using namespace std::chrono_literals;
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

// True when every pixel holds blue, green, red as given (ZPixmap on a
// little-endian 24-bit server); the fourth byte is padding.
bool allPixels(const ImageData& image, uint8_t blue, uint8_t green, uint8_t red) {
  const auto b = image.bytes();
  for (size_t i = 0; i + 3 < b.size(); i += 4) {
    if (b[i] != blue || b[i + 1] != green || b[i + 2] != red) return false;
  }
  return true;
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
    }
    ASSERT_TRUE(client_.GetImageData(*conn_, 0, 0, 640, 480));
  }
  // After a round trip the server has handled every Detach, so the last
  // attachment of every segment is gone.
  ASSERT_TRUE(client_.QueryScreens(*conn_));
  EXPECT_TRUE(ownSegments().empty());
  // The connection is still good after all those refusals.
  EXPECT_TRUE(client_.GetImageData(*conn_, 0, 0, 640, 480));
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

// The layout of an image from the set-up's pixmap formats and visuals.
TEST(PixelFormatOf, Table) {
  ScreenSetup setup;
  setup.formats = {{1, 1, 32, {}},   {8, 8, 32, {}},   {15, 16, 16, {}}, {16, 16, 32, {}},
                   {24, 32, 32, {}}, {30, 32, 32, {}}, {12, 12, 32, {}}};
  constexpr uint8_t kPseudo = XCB_VISUAL_CLASS_PSEUDO_COLOR, kTrue = XCB_VISUAL_CLASS_TRUE_COLOR;
  setup.visuals = {{0x21, 8, kPseudo},
                   {0x22, 16, kTrue, 0xf800, 0x07e0, 0x001f},
                   {0x23, 24, kTrue, 0xff0000, 0x00ff00, 0x0000ff},
                   {0x24, 30, kTrue, 0x3ff00000, 0x000ffc00, 0x000003ff},
                   {0x25, 15, kTrue, 0x7c00, 0x03e0, 0x001f}};
  const struct {
    const char* name;
    uint8_t depth;
    xcb_visualid_t visual;
    uint16_t width;
    bool msbFirst;
    PixelFormat want;
    const char* wantError;
  } cases[] = {
      {"depth 8, rows padded to 32 bits", 8, 0x21, 3, false, {8, 1, {0xff, 0, 0, 0}, 3, 4}, ""},
      {"depth 15: the top bit is no colour", 15, 0x25, 5, false, {15, 2, {0xff, 0x7f, 0, 0}, 5, 10}, ""},
      {"depth 16", 16, 0x22, 1023, false, {16, 2, {0xff, 0xff, 0, 0}, 1023, 2048}, ""},
      {"depth 24", 24, 0x23, 640, false, {24, 4, {0xff, 0xff, 0xff, 0}, 640, 2560}, ""},
      {"depth 24, most significant byte first", 24, 0x23, 2, true, {24, 4, {0, 0xff, 0xff, 0xff}, 2, 8}, ""},
      {"depth 30", 30, 0x24, 1, false, {30, 4, {0xff, 0xff, 0xff, 0x3f}, 1, 4}, ""},
      {"a visual it does not list", 16, 0x99, 2, false, {16, 2, {0xff, 0xff, 0, 0}, 2, 4}, ""},
      {"no format for the depth", 32, 0x23, 2, false, {}, "no pixmap format for depth 32"},
      {"bits within a byte", 1, 0x21, 8, false, {}, "unsupported pixel format: depth 1 in 1 bits"},
      {"12 bits a pixel", 12, 0x21, 8, false, {}, "unsupported pixel format: depth 12 in 12 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setup.msbFirst = c.msbFirst;
    auto format = pixelFormatOf(setup, c.depth, c.visual, c.width);
    if (*c.wantError == '\0') {
      ASSERT_TRUE(format) << format.error().text();
      EXPECT_EQ(*format, c.want);
    } else {
      ASSERT_FALSE(format);
      EXPECT_EQ(format.error().text(), c.wantError);
    }
  }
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

  for (int i = 0; i < 3; ++i) {
    auto image = client.GetImageData(*conn, 0, 0, 640, 480);
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().text().starts_with("Failed to query screen ")) << image.error().text();
  }
  auto shm = client.InitSHM(*conn);
  ASSERT_FALSE(shm);
  EXPECT_TRUE(shm.error().text().starts_with("Failed to connect to SHM ")) << shm.error().text();
  auto xinerama = client.InitXinerama(*conn);
  ASSERT_FALSE(xinerama);
  EXPECT_TRUE(xinerama.error().text().starts_with("Failed to init Xinerama ")) << xinerama.error().text();
  auto screens = client.QueryScreens(*conn);
  ASSERT_FALSE(screens);
  EXPECT_TRUE(screens.error().text().starts_with("Failed to query screens ")) << screens.error().text();
  auto current = client.CurrentScreen(*conn);
  ASSERT_FALSE(current);
  EXPECT_TRUE(current.error().text().starts_with("Failed to query screen size ")) << current.error().text();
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
  EXPECT_TRUE(ownSegments().empty());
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
  EXPECT_TRUE(ownSegments().empty());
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

TEST(ShmemHugePagesOffered, OnlyWhereAMappingMayAskForThem) {
  const struct {
    const char* setting;
    bool want;
  } cases[] = {
      {"always within_size advise [never] deny force\n", false},
      {"always within_size [advise] never deny force\n", true},
      {"[always] within_size advise never deny force", true},
      {"always [within_size] advise never deny force", true},
      {"always within_size advise never deny [force]", true},
      {"always within_size advise never [deny] force", false},
      {"", false},
      {"advise", false},
      {"[advise", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shmemHugePagesOffered(c.setting), c.want) << c.setting;
}

// The set-up is the server's word: every count in it is checked against
// its length before a screen record is read, on every call.
TEST(ScreenOfSetup, WalksTheSetupAgainstItsLength) {
  struct Case {
    const char* name;
    SetupBuilder setup;
    int screen;
    const char* wantError;  // empty: the screen is found
  };
  const Case cases[] = {
      {"one bare screen", {}, 0, ""},
      {"vendor, formats, depths and visuals that fit",
       {.vendorLen = 5, .formats = 2, .depths = 1, .visuals = 3},
       0,
       ""},
      {"a later screen", {.screens = 3}, 2, ""},
      {"no such screen", {}, 1, "no screen 1 on the server"},
      {"a vendor string it never sent",
       {.vendorLen = 4000, .bodyBytes = 40},
       0,
       "malformed connection set-up: vendor string runs past its end"},
      {"formats it never sent",
       {.formats = 255, .bodyBytes = 40},
       0,
       "malformed connection set-up: pixmap formats run past its end"},
      {"screens it never sent",
       {.screens = 5, .bodyBytes = 48},
       0,
       "malformed connection set-up: screen 1 runs past its end"},
      {"depths it never sent",
       {.depths = 3, .bodyBytes = 48},
       0,
       "malformed connection set-up: a depth of screen 0 runs past its end"},
      {"visuals it never sent",
       {.depths = 1, .visuals = 1000, .bodyBytes = 56},
       0,
       "malformed connection set-up: the visuals of screen 0 run past its end"},
      {"a length past its bytes",
       {.lengthField = 500},
       0,
       "malformed connection set-up: claims more bytes than it holds"},
      {"a length short of its fixed part",
       {.lengthField = 2},
       0,
       "malformed connection set-up: shorter than its fixed part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.setup.build();
    auto screen = screenOfSetup(bytes, c.screen);
    if (*c.wantError == '\0') {
      ASSERT_TRUE(screen) << screen.error().text();
      EXPECT_EQ(screen->widthInPixels, c.screen == 0 ? 640 : 0);
    } else {
      ASSERT_FALSE(screen);
      EXPECT_EQ(screen.error().text(), c.wantError);
    }
  }
  EXPECT_FALSE(screenOfSetup(std::span<const uint8_t>(), 0));
}

// A server whose set-up claims screens it never sent: the client reads no
// further than the set-up, on a connection it was handed or one it made.
TEST(ScreenOfSetup, DefaultScreenOfAMalformedSetupIsEmpty) {
  ScriptedXServer server(SetupBuilder{.screens = 200, .bodyBytes = 48}.build());
  XcbConn conn(xcb_connect_to_fd(server.releaseClientFd(), nullptr), 0, std::nullopt);
  ASSERT_FALSE(conn.whyUnusable());
  Client client;
  EXPECT_EQ(client.DefaultScreen(conn), ScreenRecord{});
}

// A segment made by a child process that is gone once this returns: key
// `key`, mode `mode`, made as `uid` when given; -1 when it failed.
int segmentOfGoneProcess(key_t key, unsigned mode, std::optional<uid_t> uid = std::nullopt) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid && ::setresuid(*uid, *uid, *uid) != 0) ::_exit(1);
    const int id = ::shmget(key, 4096, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
    (void)!::write(fds[1], &id, sizeof id);
    ::_exit(0);
  }
  ::close(fds[1]);
  int id = -1;
  if (::read(fds[0], &id, sizeof id) != sizeof id) id = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return id;
}

// Only the capture segments that an earlier run left unmarked and
// unattached go; every other segment stays, however alike.
TEST(RemoveStaleSegments, RemovesOnlyWhatAnEarlierRunLeft) {
  struct Case {
    const char* name;
    int id;
    bool wantRemoved;
  };
  std::vector<Case> cases = {
      {"a capture's, its maker gone", segmentOfGoneProcess(IPC_PRIVATE, kCaptureSegmentMode), true},
      {"another mode", segmentOfGoneProcess(IPC_PRIVATE, 0600), false},
      {"a key of its own",
       segmentOfGoneProcess(static_cast<key_t>(0x0a5e0000 + ::getpid() % 0xffff), kCaptureSegmentMode), false},
      {"its maker alive", ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | kCaptureSegmentMode), false},
  };
  const int attached = segmentOfGoneProcess(IPC_PRIVATE, kCaptureSegmentMode);
  void* const at = ::shmat(attached, nullptr, SHM_RDONLY);
  ASSERT_NE(at, reinterpret_cast<void*>(-1));
  cases.push_back({"attached elsewhere", attached, false});
  if (::geteuid() == 0) {
    cases.push_back({"another user's", segmentOfGoneProcess(IPC_PRIVATE, kCaptureSegmentMode, 65534), false});
  }
  for (const auto& c : cases) ASSERT_GE(c.id, 0) << c.name;

  LogCapture log;
  RemoveStaleSegments(log.logger("x11"));
  for (const auto& c : cases) {
    shmid_ds status{};
    EXPECT_EQ(::shmctl(c.id, IPC_STAT, &status) != 0, c.wantRemoved) << c.name;
  }
  EXPECT_EQ(log.count("left behind by an earlier run"), 1u) << log.text();
  ::shmdt(at);
  for (const auto& c : cases) ::shmctl(c.id, IPC_RMID, nullptr);
}

// The segment is the agent's alone (kCaptureSegmentMode); a server of
// another user gets it handed over, so its captures work too.
TEST(ServerUser, SegmentIsPrivateAndOwnedByTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a server as another user";
  struct Case {
    const char* user;
    uid_t wantOwner;
  };
  for (const Case& c : {Case{"", 0}, Case{"nobody", 65534}}) {
    SCOPED_TRACE(c.user);
    XvfbServer server("1024x768x24", {}, c.user);
    ASSERT_EQ(server.error(), "");
    ASSERT_TRUE(server.run({"xsetroot", "-solid", "#0000ff"}));
    Client client(server.clientOptions());
    auto conn = connected(client);
    ASSERT_NE(conn, nullptr);

    std::atomic<bool> stop = false;
    std::atomic<int> failures = 0;
    std::thread capturing([&] {
      while (!stop) {
        auto image = client.GetImageData(*conn, 0, 0, 1024, 768);
        if (!image || !allPixels(*image, 0xff, 0, 0)) ++failures;
      }
    });
    bool ownerSeen = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ownerSeen && std::chrono::steady_clock::now() < deadline) {
      for (const auto& s : ownSegments()) {
        EXPECT_EQ(s.perms, kCaptureSegmentMode);
        EXPECT_EQ(s.creatorUid, ::geteuid());
        ownerSeen = ownerSeen || s.uid == c.wantOwner;
      }
    }
    stop = true;
    capturing.join();
    EXPECT_TRUE(ownerSeen);
    EXPECT_EQ(failures, 0);
  }
}

}  // namespace
}  // namespace orv::x11
