#pragma once
// What the viewers see, which the pixels cannot tell: a captured picture is
// the framebuffer's, and stays there while the X server's screen saver
// blanks the screen, DPMS powers the monitor down or the output is switched
// off. The server says so through MIT-SCREEN-SAVER, DPMS and RandR, and its
// screen-saver and DPMS timeouts say when it will. Also what a connection
// watches: the server and its first screen.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/x11/types.hpp"

struct xcb_randr_get_output_info_reply_t;

namespace orv::x11 {

class XcbConn;

// What the X server does with the picture, asked at one moment.
struct ScreenState {
  // Why the viewers see no picture ("the screen saver is on (blanking)",
  // "DPMS level Off", "output HDMI-1 is off"), or empty while they see it.
  std::string blankedBy = "";
  // After how many seconds without input the server will blank the screen
  // or power the monitor down (the shortest of the screen saver's timeout
  // and, while DPMS is enabled, its three), 0 when it never will; and
  // which timeout that is ("the screen saver", "DPMS standby", ...). A
  // player gets no input, so such a timeout expires.
  uint32_t blankAfterSeconds = 0;
  std::string blankAfterBy = "";
  // False when the server offers none of MIT-SCREEN-SAVER, DPMS and RandR
  // 1.3: blankedBy then stays empty whatever the viewers see.
  bool blankingKnown = true;
  bool operator==(const ScreenState&) const = default;
};

// What a connection watches.
struct ServerInfo {
  std::string vendor = "";  // the set-up's vendor string, made printable
  uint32_t release = 0;
  ScreenInfo firstScreen = {};  // as CurrentScreen gives it
  uint8_t depth = 0;            // of the default screen's root window
  bool operator==(const ServerInfo&) const = default;
};

// "VENDOR release N; first screen WxH+X+Y, depth D".
std::string describe(const ServerInfo& info);

// Internal to the x11 package.

// Asks the server about the screen of `conn`: every request is sent before
// the first reply is awaited, but the RandR outputs', which the screen
// resources name; all within `timeout`. The extensions it offers are asked
// once a connection.
Result<ScreenState> queryScreenState(XcbConn& conn, Duration timeout);

// The vendor, release and root depth of a connection set-up (as
// parseSetup takes it) for screen `screen`; firstScreen is left empty.
Result<ServerInfo> serverOfSetup(std::span<const uint8_t> setup, int screen);

// The name in a RandR GetOutputInfo reply as libxcb hands it over (32
// bytes and 4 x its length field more), once its counts are found to lie
// within it.
Result<std::string_view> outputNameOfReply(const xcb_randr_get_output_info_reply_t& reply);

// Server-given text as a log line may hold it: at most `max` bytes, each
// byte outside printable ASCII as '?'.
std::string printable(std::string_view text, size_t max);

}  // namespace orv::x11
