/*
 * Checks how a client learns why viewers see no picture, when the server will next blank it, and
 * which server it is talking to. One test drives a real Xvfb through xset and then kills it. The
 * table test and the timeout test talk to a scripted server instead, which can stage DPMS levels,
 * output layouts, malformed replies and silence. Both query one connection repeatedly, because a
 * connection remembers which extensions its server offers and later queries build on that. The
 * last test needs no server and hands set-up bytes straight to the parser.
 */
#include "pkg/x11/screen_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/x11/x11shm.hpp"
#include "pkg/x11/xcb_conn.hpp"
#include "test/support/scripted_x.hpp"
#include "test/support/xvfb.hpp"

namespace orv::x11 {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedXServer;
using testsupport::SetupBuilder;
using testsupport::ViewerScript;
using testsupport::XvfbServer;

// A real server's screen saver, driven as an operator drives it with xset;
// its RandR output (Xvfb's one, "screen") is lit throughout.
TEST(QueryScreenState, FollowsXvfbsScreenSaver) {
  XvfbServer server;
  ASSERT_EQ(server.error(), "");
  Client client(server.clientOptions());
  auto conn = testsupport::connectWithExtensions(client);
  ASSERT_TRUE(conn) << conn.error().text();
  // The steps run against one server and build on each other, so their order matters. The first
  // has no commands and checks the starting state, whose 600 seconds hold until `s 5` replaces
  // them. The fifth step begins with `s reset` to end the saver that the fourth activated, and its
  // `s blank` undoes the fourth's `s noblank`.
  const struct {
    std::vector<std::vector<std::string>> xset;  // each an xset command's arguments
    ScreenState want;
  } steps[] = {
      {{}, {"", 600, "the screen saver", true}},
      {{{"s", "activate"}}, {"the screen saver is on (blanking)", 600, "the screen saver", true}},
      {{{"s", "reset"}}, {"", 600, "the screen saver", true}},
      {{{"s", "noblank"}, {"s", "activate"}},
       {"the screen saver is on (drawing its own pattern)", 600, "the screen saver", true}},
      {{{"s", "reset"}, {"s", "blank"}, {"s", "5"}}, {"", 5, "the screen saver", true}},
      {{{"s", "off"}}, {"", 0, "", true}},
  };
  for (const auto& step : steps) {
    std::string did;
    for (const auto& args : step.xset) {
      std::vector<std::string> command{"xset"};
      command.insert(command.end(), args.begin(), args.end());
      ASSERT_TRUE(server.run(command));
      // Reads the first two arguments, so a command added to the table needs at least two. The
      // text covers this step's commands only, though the effects of earlier steps still hold.
      did += " [xset " + args[0] + " " + args[1] + "]";
    }
    SCOPED_TRACE("after" + did);
    auto state = client.QueryScreenState(**conn);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(*state, step.want);
  }

  auto info = client.DescribeServer(**conn);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->vendor, "The X.Org Foundation");
  // The release differs between installed servers, so it is only required to be nonzero, and the
  // expected description below is built from the reported number.
  EXPECT_GT(info->release, 0u);
  EXPECT_EQ(info->firstScreen, (ScreenInfo{0, 0, 640, 480}));
  EXPECT_EQ(info->depth, 24);
  EXPECT_EQ(describe(*info),
            "The X.Org Foundation release " + std::to_string(info->release) + "; first screen 640x480+0+0, depth 24");

  // Both calls succeeded on this connection before, so an answer kept from then would fail the
  // checks below: each call has to notice that the server is gone. Only the start of the error
  // text is compared, since the rest depends on how the loss shows itself.
  server.signal(SIGKILL);
  auto gone = client.QueryScreenState(**conn);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("Failed to query screen state ")) << gone.error().text();
  auto described = client.DescribeServer(**conn);
  ASSERT_FALSE(described);
  EXPECT_TRUE(described.error().text().starts_with("Failed to describe the X server ")) << described.error().text();
}

using Output = ViewerScript::Output;
// The connection states of the RandR protocol. The table uses 7 as a state outside them.
constexpr uint8_t kConnected = 0, kDisconnected = 1, kUnknown = 2;

// What a scripted server says, as the client reads it: no extension, DPMS
// (which none of the servers at hand offers), RandR's outputs, and replies
// out of shape, each a clear error.
TEST(QueryScreenState, ReadsEachExtensionAndRefusesRepliesOutOfShape) {
  struct Case {
    const char* name;
    ViewerScript script;
    std::optional<ScreenState> want;  // none: an error
    std::string wantError = "";       // after "Failed to query screen state "
  };
  // The second field is the CRTC driving the output, and 0 there means none, so the output is off.
  // `primary` in the scripts is an index into `outputs`: with {lit, DP-1}, 1 picks DP-1.
  const Output lit{"HDMI-1", 0x50, kConnected};
  // A timeout of 0 means disabled and does not compete for the shortest: a saver at 900 with DPMS
  // at {0, 300, 600} gives 300, the second DPMS timeout, suspend. In the overclaimed resources,
  // one real output plus 3 makes 4 claimed, while the reply holds 2 ids, one CRTC and one output.
  // The 44 bytes of the output information are 32 plus 4 x a length field of 3.
  const Case cases[] = {
      {"no extension: only the core timeout is known",
       {.saver = false, .saverTimeout = 600},
       {{"", 600, "the screen saver", false}}},
      {"no extension, no timeout", {.saver = false}, {{"", 0, "", false}}},
      {"the saver on, drawn by a program",
       {.saverState = 1, .saverKind = 2},
       {{"the screen saver is on (drawn by a screen saver program)", 0, "", true}}},
      {"the saver cycling counts as on", {.saverState = 2}, {{"the screen saver is on (blanking)", 0, "", true}}},
      {"the saver disabled", {.saverState = 3}, {{"", 0, "", true}}},
      {"DPMS alone, on", {.saver = false, .dpms = true}, {{"", 0, "", true}}},
      {"DPMS off", {.saver = false, .dpms = true, .dpmsLevel = 3}, {{"DPMS level Off", 0, "", true}}},
      {"DPMS standby under the saver: DPMS is named",
       {.saverState = 1, .dpms = true, .dpmsLevel = 1},
       {{"DPMS level Standby", 0, "", true}}},
      {"DPMS disabled neither darkens nor will",
       {.saverTimeout = 900, .dpms = true, .dpmsEnabled = false, .dpmsLevel = 3, .dpmsTimeouts = {60, 120, 180}},
       {{"", 900, "the screen saver", true}}},
      {"the shortest timeout, DPMS's",
       {.saverTimeout = 900, .dpms = true, .dpmsTimeouts = {0, 300, 600}},
       {{"", 300, "DPMS suspend", true}}},
      {"the shortest timeout, the saver's on a tie",
       {.saverTimeout = 300, .dpms = true, .dpmsTimeouts = {300, 0, 0}},
       {{"", 300, "the screen saver", true}}},
      {"RandR alone, lit", {.saver = false, .randr = true, .outputs = {lit}}, {{"", 0, "", true}}},
      {"the only output off",
       {.randr = true, .outputs = {{"DUMMY0", 0, kConnected}, {"DUMMY1", 0, kDisconnected}}, .primary = 0},
       {{"output DUMMY0 is off", 0, "", true}}},
      {"every output off, none primary: the first connected is named",
       {.randr = true, .outputs = {{"VGA-1", 0, kDisconnected}, {"HDMI-1", 0, kConnected}}},
       {{"output HDMI-1 is off", 0, "", true}}},
      {"the lit output's monitor disconnected",
       {.randr = true, .outputs = {{"HDMI-1", 0x50, kDisconnected}}},
       {{"output HDMI-1 is disconnected", 0, "", true}}},
      {"an unknown connection is taken as connected",
       {.randr = true, .outputs = {{"HDMI-1", 0x50, kUnknown}}},
       {{"", 0, "", true}}},
      {"an unlit output beside the lit one",
       {.randr = true, .outputs = {{"VGA-1", 0, kDisconnected}, lit}},
       {{"", 0, "", true}}},
      {"the primary off shows no first screen: the other does",
       {.randr = true, .outputs = {{"DP-1", 0, kConnected}, lit}, .primary = 0},
       {{"", 0, "", true}}},
      {"a lit primary: the others are not asked (this one's state is out of shape)",
       {.randr = true, .outputs = {lit, {"DP-1", 0x51, 7}}, .primary = 0},
       {{"", 0, "", true}}},
      {"the primary lit but disconnected is the first screen",
       {.randr = true, .outputs = {lit, {"DP-1", 0x51, kDisconnected}}, .primary = 1},
       {{"output DP-1 is disconnected", 0, "", true}}},
      {"without a primary, the CRTC listed first is the first screen",
       {.randr = true, .outputs = {lit, {"DP-1", 0x51, kDisconnected}}, .crtcs = {0x51, 0x50}},
       {{"output DP-1 is disconnected", 0, "", true}}},
      {"a clone on the first screen's CRTC keeps it lit",
       {.randr = true, .outputs = {{"DP-1", 0x50, kDisconnected}, lit}},
       {{"", 0, "", true}}},
      {"an output off outlasts the saver and DPMS",
       {.saverState = 1, .dpms = true, .dpmsLevel = 3, .randr = true, .outputs = {{"DUMMY0", 0, kConnected}}},
       {{"output DUMMY0 is off", 0, "", true}}},
      {"RandR 1.2 is not asked",
       {.randr = true, .randrMinor = 2, .outputs = {{"DUMMY0", 0, kConnected}}},
       {{"", 0, "", true}}},
      {"RandR without outputs", {.randr = true}, {{"", 0, "", true}}},
      {"an unknown saver state", {.saverState = 7}, std::nullopt, "malformed reply: MIT-SCREEN-SAVER state 7"},
      {"an unknown saver kind",
       {.saverState = 1, .saverKind = 9},
       std::nullopt,
       "malformed reply: MIT-SCREEN-SAVER kind 9"},
      {"an unknown DPMS level", {.dpms = true, .dpmsLevel = 4}, std::nullopt, "malformed reply: DPMS power level 4"},
      {"outputs counted past the reply",
       {.randr = true, .outputs = {lit}, .outputsOverclaimed = 3},
       std::nullopt,
       "malformed reply: RandR screen resources count 1 CRTCs and 4 outputs but hold 2"},
      {"a name past the reply",
       {.randr = true, .outputs = {lit}, .nameOverclaimed = 3},
       std::nullopt,
       "malformed reply: RandR output information claims more than its 44 bytes"},
      {"output information of 32 bytes",
       {.randr = true, .outputs = {lit}, .shortOutputInfo = true},
       std::nullopt,
       "malformed reply: RandR output information shorter than its fixed part"},
      {"an unknown connection state",
       {.randr = true, .outputs = {{"HDMI-1", 0x50, 7}}},
       std::nullopt,
       "malformed reply: RandR connection state 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and connection, since the extensions remembered from one
    // script would be wrong for the next.
    ScriptedXServer server;
    server.viewers(c.script);
    XcbConn conn(xcb_connect_to_fd(server.releaseClientFd(), nullptr), 0, std::nullopt);
    Client client({.replyTimeout = 2s});
    // Twice: the second on what the first learnt of the extensions.
    for (int round = 0; round < 2; ++round) {
      auto state = client.QueryScreenState(conn);
      if (c.want) {
        // An ASSERT leaves the whole test, so a failure here also skips the cases after it; the
        // EXPECT below lets them run.
        ASSERT_TRUE(state) << state.error().text();
        EXPECT_EQ(*state, *c.want);
      } else {
        ASSERT_FALSE(state);
        // The full text is compared, so rewording an error means changing the table too.
        EXPECT_EQ(state.error().text(), "Failed to query screen state " + c.wantError);
      }
    }
    EXPECT_TRUE(conn.usable()) << "a reply out of shape is no broken connection";
  }
}

// A server that takes the requests and never answers costs one bounded
// wait, not one per request, and the connection serves on.
TEST(QueryScreenState, WaitsForAServerThatDoesNotAnswerOnce) {
  ScriptedXServer server;
  server.viewers({.saverState = 1, .dpms = true, .randr = true, .outputs = {{"HDMI-1", 0x50, kConnected}}});
  XcbConn conn(xcb_connect_to_fd(server.releaseClientFd(), nullptr), 0, std::nullopt);
  Client client({.replyTimeout = 500ms});
  // Without this first query, the silent one below would also have to ask for the extensions, and
  // the wait measured would not be that of the batch alone.
  ASSERT_TRUE(client.QueryScreenState(conn));  // the extensions are known from here on
  server.viewers({.saverState = 1, .dpms = true, .randr = true, .answer = false});
  const auto started = std::chrono::steady_clock::now();
  auto state = client.QueryScreenState(conn);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "Failed to query screen state no reply from the X server within 500ms");
  // Six waits of 500ms each would take 3s, so the 2s limit tells them from a single wait and still
  // leaves room for a slow machine.
  EXPECT_LT(took, 2s) << "one wait for the whole batch of six requests, not one each";
  // The requests left unanswered must not disturb this query: libxcb pairs replies with requests
  // by sequence number.
  server.viewers({.saverState = 1});
  auto again = client.QueryScreenState(conn);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->blankedBy, "the screen saver is on (blanking)");
}

TEST(ServerOfSetup, TakesTheVendorAsPrintableText) {
  auto setup = SetupBuilder{.vendorLen = 6}.build();
  // A list of characters rather than a string literal, so no terminating zero is copied and the
  // size is exactly the 6 bytes declared above.
  const char vendor[] = {'A', 'c', '\n', 'm', '\xff', 'e'};
  // The vendor follows the 8-byte header and 32 bytes of fixed fields, hence offset 40.
  std::copy(std::begin(vendor), std::end(vendor), setup.begin() + 40);
  setup[8] = 7;  // the release number, little-endian
  auto info = serverOfSetup(setup, 0);
  ASSERT_TRUE(info) << info.error().text();
  // The newline and the 0xff byte each become one '?', so the length stays 6.
  EXPECT_EQ(info->vendor, "Ac?m?e");
  EXPECT_EQ(info->release, 7u);
  EXPECT_EQ(info->depth, 24);
  // A vendor length of 64 cannot fit in a body of 16 bytes, so the set-up is refused rather than
  // read past its end.
  EXPECT_FALSE(serverOfSetup(SetupBuilder{.vendorLen = 64, .bodyBytes = 16}.build(), 0));
  EXPECT_EQ(printable(std::string(300, 'a'), 256), std::string(256, 'a'));
}

}  // namespace
}  // namespace orv::x11
