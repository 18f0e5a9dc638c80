#pragma once
// The display stuck-on-colour monitor: each tick it captures the whole
// screen twice, a pause apart; both captures of one uniform colour are a
// finding. The count of findings is the gauge vaz_stuck_on_colour; an hour
// without a finding sets it back to 0. Beside it, each capture's
// fingerprint tells whether the picture changed: vaz_screen_unchanged_seconds
// is how long it has not. It follows its X server: it waits for one,
// connects again after a break, and captures the screen at its size of the
// moment; vaz_display_last_check_timestamp_seconds says when it last judged
// the screen. The pixels are the framebuffer's, which the viewers do not
// see while the X server blanks the screen: each tick also asks the server
// (vaz_screen_blanked), and how soon it will (vaz_screen_blank_after_seconds).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/log/logger.hpp"
#include "pkg/metrics/registry.hpp"
#include "pkg/platform/duration.hpp"
#include "pkg/platform/ticker.hpp"
#include "pkg/x11/x11shm.hpp"

namespace orv::displays {

using platform::Duration;

inline constexpr const char* kGaugeName = "vaz_stuck_on_colour";
inline constexpr const char* kGaugeHelp = "The number of times dmp is stuck on a colour";
inline constexpr const char* kLastCheckName = "vaz_display_last_check_timestamp_seconds";
inline constexpr const char* kLastCheckHelp = "Unix time of the last cycle whose two captures were judged";
inline constexpr const char* kUnchangedName = "vaz_screen_unchanged_seconds";
inline constexpr const char* kUnchangedHelp = "Seconds the screen has shown the same picture";
inline constexpr const char* kBlankedName = "vaz_screen_blanked";
inline constexpr const char* kBlankedHelp =
    "1 while the viewers see no picture because of the X server (MIT-SCREEN-SAVER QueryInfo: the screen saver is on; "
    "DPMS Info: a power level other than On while DPMS is enabled; RandR: the output of the first screen has no CRTC "
    "or is disconnected), else 0";
inline constexpr const char* kBlankAfterName = "vaz_screen_blank_after_seconds";
inline constexpr const char* kBlankAfterHelp =
    "Seconds without input after which the X server blanks the screen or powers the monitor down: the shortest of the "
    "GetScreenSaver timeout and, while DPMS is enabled, the DPMS GetTimeouts; 0 when it never will";
inline constexpr Duration kPause = std::chrono::seconds(2);
inline constexpr Duration kResetWindow = std::chrono::hours(1);

struct monitorDisplayMetrics {
  std::shared_ptr<metrics::Gauge> DisplayStuckOnColour;
  // 0 until the first judged cycle.
  std::shared_ptr<metrics::Gauge> DisplayLastCheckTimestamp;
  // 0 while the last judged cycle saw the picture change, and until a
  // cycle is judged on a connection.
  std::shared_ptr<metrics::Gauge> ScreenUnchangedSeconds;
  // As the server last said while connected; 0 without a connection.
  std::shared_ptr<metrics::Gauge> ScreenBlanked;
  std::shared_ptr<metrics::Gauge> ScreenBlankAfterSeconds;
};

// The package's named logger "monitoring/displays", never destroyed.
const log::Logger& defaultLogger();

// What the loop works with besides its client: the clock it sleeps on
// (which must outlive the loop), the pause between a cycle's captures,
// where it logs and the wall clock of the last-check gauge. Tests replace
// them.
struct DisplaysOptions {
  platform::Clock* clock = &platform::systemClock();
  Duration pause = kPause;
  log::Logger log = defaultLogger();
  std::function<std::chrono::system_clock::time_point()> wallClock = [] { return std::chrono::system_clock::now(); };
};

// Registers the gauges and starts the loop on a thread of its own, ticking
// every `interval`. `client` must outlive the loop. The thread runs until
// stopped through the handle; the agent detaches it.
[[nodiscard]] std::jthread MonitorDisplays(Duration interval, metrics::Registry& registry, x11::XClient& client,
                                           const DisplaysOptions& options = {});

// Creates and registers the gauges; a failure ends the process (status 2).
monitorDisplayMetrics setup(metrics::Registry& registry);

// Connects at once, then runs one DisplayWatch tick per timer tick until
// `stop` is requested (a default token never is).
void watchDisplays(monitorDisplayMetrics& metrics, platform::Ticker& timer, x11::XClient& client,
                   std::stop_token stop = {}, const DisplaysOptions& options = {});

// A connection with MIT-SHM and XINERAMA set up, or the log line of the
// step that failed (having closed the connection when it was made).
platform::Result<std::unique_ptr<x11::Conn>> openDisplay(x11::XClient& client);

// The loop's state: the connection while there is one, whether the outage
// without one (or with one to a screen that cannot be watched) has been
// reported, the count with the time of the last finding, which belong to
// the screen and so outlive connections, and the last picture's
// fingerprint with the time it was first seen, which do not. Used by one
// thread.
class DisplayWatch {
 public:
  DisplayWatch(monitorDisplayMetrics& metrics, x11::XClient& client, const DisplaysOptions& options = {});

  // Connects unless connected; true when connected after. An outage logs
  // its first failure only, and the return from one an info line. A
  // server whose screen cannot be captured is kept but never judged; why
  // is logged once, and again only for another reason. A connection to one
  // that can be names what it watches (info) and asks what the viewers
  // see.
  bool connect();
  // One tick's work: connect when not connected, then two captures, the
  // finding, the reset, whether the picture changed, and the gauges. The
  // picture is unchanged when both captures show the one the last judged
  // cycle ended on; its seconds run from the first capture that showed it.
  // A failed capture skips the rest; on a connection that broke it also
  // closes it, and the failure line stands for the outage that begins. The
  // pause between the captures ends early, and the tick with it, when
  // `stop` is requested. Before the captures, and apart from them, the
  // server is asked whether the viewers see the picture: a change is
  // logged (dark, with its cause, as an error; lit again as info), a
  // timeout that will darken the screen is warned of at each connection
  // and when it changes, and a server that cannot be asked is logged once
  // for each reason, when the captures were judged (else their failure
  // says it).
  void tick(std::stop_token stop = {});

 private:
  void watching();
  void noteState(const x11::ScreenState& state);
  void captureFailed();
  // Closes the connection and forgets the picture; the outage begins
  // quietly. False.
  bool dropConnection();

  monitorDisplayMetrics& metrics_;
  x11::XClient& client_;
  DisplaysOptions options_;
  std::unique_ptr<x11::Conn> conn_;
  bool outage_ = false;
  std::string unwatchable_;  // the line that said why, while connected to such a server
  int64_t count_ = 0;
  platform::Clock::TimePoint lastFinding_;
  std::optional<uint64_t> picture_;  // the fingerprint of the last judged cycle's second capture
  platform::Clock::TimePoint pictureSince_;
  std::string dark_;         // why the screen was dark at the last answer, "" while lit; kept across connections
  uint32_t blankAfter_ = 0;  // the timeout last read on this connection (0 before the first)
  bool blindNoted_ = false;  // whether this connection's server was said to offer no way to tell
  std::string stateFailed_;  // the line that said the server could not be asked, on this connection
};

}  // namespace orv::displays
