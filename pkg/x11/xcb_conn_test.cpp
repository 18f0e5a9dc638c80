/*
 * Checks how set-up data from an X server becomes an image layout and a screen record. The first
 * two tests are tables whose rows carry an input and either the result wanted or the exact error
 * text, an empty text meaning success. They call pixelFormatOf and screenOfSetup on values built
 * in memory, with no connection involved. The last test sends a malformed set-up through an xcb
 * connection to a scripted server and asks Client for the default screen.
 */
#include "pkg/x11/xcb_conn.hpp"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "pkg/x11/x11shm.hpp"
#include "test/support/scripted_x.hpp"

namespace orv::x11 {
namespace {

using testsupport::ScriptedXServer;
using testsupport::SetupBuilder;

// The layout of an image from the set-up's pixmap formats and visuals.
TEST(PixelFormatOf, Table) {
  ScreenSetup setup;
  // Each entry is depth, bits per pixel and scanline pad in bits. Depth 15 pads to 16 where the
  // others pad to 32, so its row of 5 pixels stays at 10 bytes, while 1023 pixels of depth 16 take
  // 2046 bytes and grow to 2048.
  setup.formats = {{1, 1, 32, {}},   {8, 8, 32, {}},   {15, 16, 16, {}}, {16, 16, 32, {}},
                   {24, 32, 32, {}}, {30, 32, 32, {}}, {12, 12, 32, {}}};
  constexpr uint8_t kPseudo = XCB_VISUAL_CLASS_PSEUDO_COLOR, kTrue = XCB_VISUAL_CLASS_TRUE_COLOR;
  // The wanted byte masks are the colour masks joined and laid out in memory order: 0x7c00, 0x03e0
  // and 0x001f make 0x7fff, hence ff 7f with the least significant byte first. The pseudo-colour
  // visual has no masks, and its case expects all 8 bits to count.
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

// The set-up is the server's word: every count in it is checked against
// its length before a screen record is read, on every call.
TEST(ScreenOfSetup, WalksTheSetupAgainstItsLength) {
  struct Case {
    const char* name;
    SetupBuilder setup;
    int screen;
    const char* wantError;  // empty: the screen is found
  };
  // The error names the first record that does not fit: of five screens claimed, screen 0 passes
  // and screen 1 is reported.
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
      // Only screen 0 is expected to be 640 wide, so a width of 0 at index 2 shows that the walk
      // moved past the first record.
      EXPECT_EQ(screen->widthInPixels, c.screen == 0 ? 640 : 0);
    } else {
      ASSERT_FALSE(screen);
      EXPECT_EQ(screen.error().text(), c.wantError);
    }
  }
  // Zero bytes must give an error too, with not even the fixed part there to read.
  EXPECT_FALSE(screenOfSetup(std::span<const uint8_t>(), 0));
}

// A server whose set-up claims screens it never sent: the client reads no
// further than the set-up, on a connection it was handed or one it made.
TEST(ScreenOfSetup, DefaultScreenOfAMalformedSetupIsEmpty) {
  ScriptedXServer server(SetupBuilder{.screens = 200, .bodyBytes = 48}.build());
  XcbConn conn(xcb_connect_to_fd(server.releaseClientFd(), nullptr), 0, std::nullopt);
  // The connection itself has to work, so that the empty record below comes from the set-up and
  // not from a failed connect.
  ASSERT_FALSE(conn.whyUnusable());
  Client client;
  EXPECT_EQ(client.DefaultScreen(conn), ScreenRecord{});
}

}  // namespace
}  // namespace orv::x11
