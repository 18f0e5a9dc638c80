#include "pkg/x11/screen_state.hpp"

#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/x11/xcb_conn.hpp"

namespace orv::x11 {
namespace {

using Clock = std::chrono::steady_clock;

Error malformed(const std::string& what) { return Error("malformed reply: " + what); }

// Requests sent ahead of their replies and awaited in turn under one
// deadline: asking several costs one round trip, and a server that does
// not answer costs one timeout. Replies left unawaited when it goes (after
// a failure) are discarded whenever they come.
class Batch {
 public:
  Batch(XcbConn& conn, Duration timeout) : conn_(conn), timeout_(timeout), deadline_(Clock::now() + timeout) {}
  ~Batch() {
    if (conn_.raw() == nullptr) return;
    for (const unsigned int sequence : pending_) xcb_discard_reply(conn_.raw(), sequence);
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  unsigned int sent(unsigned int sequence) {
    pending_.push_back(sequence);
    return sequence;
  }

  template <class T>
  Result<ReplyPtr<T>> await(unsigned int sequence) {
    std::erase(pending_, sequence);
    const auto left = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(deadline_ - Clock::now()));
    auto reply = awaitTyped<T>(conn_, sequence, left);
    // A late reply of a batch missed the batch's deadline, not its own.
    if (!reply && left < timeout_ && reply.error().text().starts_with("no reply from the X server within ")) {
      return std::unexpected(Error("no reply from the X server within " + platform::formatDuration(timeout_)));
    }
    return reply;
  }

 private:
  XcbConn& conn_;
  Duration timeout_;
  Clock::time_point deadline_;
  std::vector<unsigned int> pending_;
};

// The extensions of ViewerExtensions, asked once a connection.
Result<ViewerExtensions> offeredExtensions(XcbConn& conn, Duration timeout) {
  if (const auto& known = conn.viewerExtensions()) return *known;
  auto saver = extensionPresent(conn, &xcb_screensaver_id, "MIT-SCREEN-SAVER", timeout);
  if (!saver) return std::unexpected(saver.error());
  auto dpms = extensionPresent(conn, &xcb_dpms_id, "DPMS", timeout);
  if (!dpms) return std::unexpected(dpms.error());
  auto randr = extensionPresent(conn, &xcb_randr_id, "RANDR", timeout);
  if (!randr) return std::unexpected(randr.error());
  ViewerExtensions offered{.saver = *saver, .dpms = *dpms};
  if (*randr) {
    // GetScreenResourcesCurrent and GetOutputPrimary came with 1.3; 1.2's
    // GetScreenResources probes the outputs' hardware, too slow for every
    // cycle.
    auto cookie = xcb_randr_query_version(conn.raw(), 1, 3);
    auto version = awaitTyped<xcb_randr_query_version_reply_t>(conn, cookie.sequence, timeout);
    if (!version) return std::unexpected(version.error());
    offered.randr = (*version)->major_version > 1 || ((*version)->major_version == 1 && (*version)->minor_version >= 3);
  }
  conn.setViewerExtensions(offered);
  return offered;
}

// Why the screen saver keeps the picture from the viewers, or "".
Result<std::string> saverCause(const xcb_screensaver_query_info_reply_t& info) {
  switch (info.state) {
    case XCB_SCREENSAVER_STATE_OFF:
    case XCB_SCREENSAVER_STATE_DISABLED: return std::string();
    case XCB_SCREENSAVER_STATE_ON:
    case XCB_SCREENSAVER_STATE_CYCLE: break;
    default: return std::unexpected(malformed("MIT-SCREEN-SAVER state " + std::to_string(info.state)));
  }
  switch (info.kind) {
    case XCB_SCREENSAVER_KIND_BLANKED: return std::string("the screen saver is on (blanking)");
    case XCB_SCREENSAVER_KIND_INTERNAL: return std::string("the screen saver is on (drawing its own pattern)");
    case XCB_SCREENSAVER_KIND_EXTERNAL: return std::string("the screen saver is on (drawn by a screen saver program)");
    default: return std::unexpected(malformed("MIT-SCREEN-SAVER kind " + std::to_string(info.kind)));
  }
}

const char* const kDpmsLevels[] = {"On", "Standby", "Suspend", "Off"};

struct Output {
  xcb_randr_output_t id = 0;
  std::string name;
  xcb_randr_crtc_t crtc = 0;
  bool disconnected = false;
};

// The outputs and CRTCs that `resources` lists, once its counts are found
// to lie within it.
Result<std::pair<std::span<const xcb_randr_output_t>, std::span<const xcb_randr_crtc_t>>> listed(
    const xcb_randr_get_screen_resources_current_reply_t& resources) {
  // The counts are the server's word; the reply's length says what was read.
  const size_t held = size_t{resources.length} * 4 / sizeof(uint32_t);
  if (size_t{resources.num_crtcs} + resources.num_outputs > held) {
    return std::unexpected(malformed("RandR screen resources count " + std::to_string(resources.num_crtcs) +
                                     " CRTCs and " + std::to_string(resources.num_outputs) + " outputs but hold " +
                                     std::to_string(held)));
  }
  return std::pair{std::span(xcb_randr_get_screen_resources_current_outputs(&resources), resources.num_outputs),
                   std::span(xcb_randr_get_screen_resources_current_crtcs(&resources), resources.num_crtcs)};
}

// The outputs `ids`, each asked for its CRTC, connection and name.
Result<std::vector<Output>> outputsOf(Batch& batch, XcbConn& conn, std::span<const xcb_randr_output_t> ids,
                                      xcb_timestamp_t configTimestamp) {
  std::vector<Output> outputs(ids.size());
  std::vector<unsigned int> cookies;
  for (size_t i = 0; i < outputs.size(); ++i) {
    outputs[i].id = ids[i];
    cookies.push_back(batch.sent(xcb_randr_get_output_info(conn.raw(), ids[i], configTimestamp).sequence));
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    auto info = batch.await<xcb_randr_get_output_info_reply_t>(cookies[i]);
    if (!info) return std::unexpected(info.error());
    if ((*info)->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
      // The outputs changed between the two requests; the next cycle sees
      // them settled.
      return std::unexpected(
          Error("RandR output information is out of date (status " + std::to_string((*info)->status) + ")"));
    }
    auto name = outputNameOfReply(**info);
    if (!name) return std::unexpected(name.error());
    if ((*info)->connection > XCB_RANDR_CONNECTION_UNKNOWN) {
      return std::unexpected(malformed("RandR connection state " + std::to_string((*info)->connection)));
    }
    outputs[i].name = printable(*name, 64);
    outputs[i].crtc = (*info)->crtc;
    outputs[i].disconnected = (*info)->connection == XCB_RANDR_CONNECTION_DISCONNECTED;
  }
  return outputs;
}

// Why the output that shows the first screen shows nothing, or "". The
// first screen (XINERAMA's first) is the primary output's CRTC when it has
// one, else the lit CRTC the resources list first; an output without a
// CRTC shows nothing, nor does one whose monitor is disconnected. With no
// output lit at all, the one named is the primary, else the first
// connected, else the first.
std::string outputCause(const std::vector<Output>& outputs, std::span<const xcb_randr_crtc_t> crtcs,
                        xcb_randr_output_t primary) {
  if (outputs.empty()) return "";
  auto primaryOutput = std::find_if(outputs.begin(), outputs.end(), [&](const Output& o) { return o.id == primary; });
  const bool anyLit = std::any_of(outputs.begin(), outputs.end(), [](const Output& o) { return o.crtc != 0; });
  if (!anyLit) {
    auto named = primaryOutput;
    if (named == outputs.end()) {
      named = std::find_if(outputs.begin(), outputs.end(), [](const Output& o) { return !o.disconnected; });
    }
    if (named == outputs.end()) named = outputs.begin();
    return "output " + named->name + " is off";
  }
  xcb_randr_crtc_t first = 0;
  if (primaryOutput != outputs.end() && primaryOutput->crtc != 0) {
    first = primaryOutput->crtc;
  } else {
    for (const xcb_randr_crtc_t crtc : crtcs) {
      if (std::any_of(outputs.begin(), outputs.end(), [&](const Output& o) { return o.crtc == crtc; })) {
        first = crtc;
        break;
      }
    }
    // A CRTC that the resources do not list: the first lit output's.
    if (first == 0)
      first = std::find_if(outputs.begin(), outputs.end(), [](const Output& o) { return o.crtc != 0; })->crtc;
  }
  const Output* shown = nullptr;
  for (const Output& o : outputs) {
    if (o.crtc != first) continue;
    if (!o.disconnected) return "";
    if (shown == nullptr) shown = &o;
  }
  return "output " + shown->name + " is disconnected";
}

}  // namespace

std::string printable(std::string_view text, size_t max) {
  std::string out(text.substr(0, max));
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

std::string describe(const ServerInfo& info) {
  const ScreenInfo& s = info.firstScreen;
  return (info.vendor.empty() ? std::string("(no vendor)") : info.vendor) + " release " + std::to_string(info.release) +
         "; first screen " + std::to_string(s.width) + "x" + std::to_string(s.height) + (s.xOrg < 0 ? "" : "+") +
         std::to_string(s.xOrg) + (s.yOrg < 0 ? "" : "+") + std::to_string(s.yOrg) + ", depth " +
         std::to_string(info.depth);
}

Result<ServerInfo> serverOfSetup(std::span<const uint8_t> setup, int screen) {
  auto parsed = parseSetup(setup, screen);
  if (!parsed) return std::unexpected(parsed.error());
  // parseSetup found the vendor string within the set-up.
  xcb_setup_t fixed;
  std::memcpy(&fixed, setup.data(), sizeof fixed);
  const std::string_view vendor(reinterpret_cast<const char*>(setup.data()) + sizeof fixed, fixed.vendor_len);
  return ServerInfo{.vendor = printable(vendor, 256), .release = fixed.release_number, .depth = parsed->rootDepth};
}

Result<std::string_view> outputNameOfReply(const xcb_randr_get_output_info_reply_t& reply) {
  const size_t size = 32 + size_t{reply.length} * 4;
  if (size < sizeof reply) return std::unexpected(malformed("RandR output information shorter than its fixed part"));
  const size_t nameAt = sizeof reply + (size_t{reply.num_crtcs} + reply.num_modes + reply.num_clones) * 4;
  if (nameAt + reply.name_len > size) {
    return std::unexpected(
        malformed("RandR output information claims more than its " + std::to_string(size) + " bytes"));
  }
  return std::string_view(reinterpret_cast<const char*>(&reply) + nameAt, reply.name_len);
}

Result<ScreenState> queryScreenState(XcbConn& conn, Duration timeout) {
  SigpipeGuard guard;
  if (auto e = conn.whyUnusable()) return std::unexpected(*e);
  auto screen = screenOfSetup(setupBytes(conn.raw()), conn.screen());
  if (!screen) return std::unexpected(screen.error());
  auto offered = offeredExtensions(conn, timeout);
  if (!offered) return std::unexpected(offered.error());

  xcb_connection_t* c = conn.raw();
  const xcb_window_t root = screen->root;
  Batch batch(conn, timeout);
  const unsigned int settingsAsked = batch.sent(xcb_get_screen_saver(c).sequence);
  std::optional<unsigned int> saverAsked, dpmsAsked, dpmsTimeoutsAsked, resourcesAsked, primaryAsked;
  if (offered->saver) saverAsked = batch.sent(xcb_screensaver_query_info(c, root).sequence);
  if (offered->dpms) {
    dpmsAsked = batch.sent(xcb_dpms_info(c).sequence);
    dpmsTimeoutsAsked = batch.sent(xcb_dpms_get_timeouts(c).sequence);
  }
  if (offered->randr) {
    resourcesAsked = batch.sent(xcb_randr_get_screen_resources_current(c, root).sequence);
    primaryAsked = batch.sent(xcb_randr_get_output_primary(c, root).sequence);
  }

  ScreenState state;
  state.blankingKnown = offered->saver || offered->dpms || offered->randr;
  // Each timeout that will darken the screen, in the order a tie names.
  std::vector<std::pair<std::string, uint16_t>> timeouts;
  auto settings = batch.await<xcb_get_screen_saver_reply_t>(settingsAsked);
  if (!settings) return std::unexpected(settings.error());
  timeouts.emplace_back("the screen saver", (*settings)->timeout);

  std::string saver, dpms, output;
  if (saverAsked) {
    auto info = batch.await<xcb_screensaver_query_info_reply_t>(*saverAsked);
    if (!info) return std::unexpected(info.error());
    auto cause = saverCause(**info);
    if (!cause) return std::unexpected(cause.error());
    saver = std::move(*cause);
  }
  if (dpmsAsked) {
    auto info = batch.await<xcb_dpms_info_reply_t>(*dpmsAsked);
    if (!info) return std::unexpected(info.error());
    auto dpmsTimeouts = batch.await<xcb_dpms_get_timeouts_reply_t>(*dpmsTimeoutsAsked);
    if (!dpmsTimeouts) return std::unexpected(dpmsTimeouts.error());
    const auto level = (*info)->power_level;
    if (level >= std::size(kDpmsLevels)) return std::unexpected(malformed("DPMS power level " + std::to_string(level)));
    if ((*info)->state > 1) return std::unexpected(malformed("DPMS state " + std::to_string((*info)->state)));
    // Disabled, DPMS neither powers the monitor down nor will.
    if ((*info)->state == 1) {
      if (level != XCB_DPMS_DPMS_MODE_ON) dpms = std::string("DPMS level ") + kDpmsLevels[level];
      timeouts.emplace_back("DPMS standby", (*dpmsTimeouts)->standby_timeout);
      timeouts.emplace_back("DPMS suspend", (*dpmsTimeouts)->suspend_timeout);
      timeouts.emplace_back("DPMS off", (*dpmsTimeouts)->off_timeout);
    }
  }
  if (resourcesAsked) {
    auto resources = batch.await<xcb_randr_get_screen_resources_current_reply_t>(*resourcesAsked);
    if (!resources) return std::unexpected(resources.error());
    auto primary = batch.await<xcb_randr_get_output_primary_reply_t>(*primaryAsked);
    if (!primary) return std::unexpected(primary.error());
    auto lists = listed(**resources);
    if (!lists) return std::unexpected(lists.error());
    const auto [ids, crtcs] = *lists;
    const xcb_randr_output_t primaryId = (*primary)->output;
    const xcb_timestamp_t config = (*resources)->config_timestamp;
    // A primary output that is lit and connected shows the first screen:
    // the others need not be asked (a server may have a dozen).
    Result<std::vector<Output>> outputs = std::vector<Output>{};
    if (std::find(ids.begin(), ids.end(), primaryId) != ids.end()) {
      outputs = outputsOf(batch, conn, std::span(&primaryId, 1), config);
      if (outputs && (outputs->front().crtc == 0 || outputs->front().disconnected)) outputs->clear();
    }
    if (outputs && outputs->empty()) outputs = outputsOf(batch, conn, ids, config);
    if (!outputs) return std::unexpected(outputs.error());
    output = outputCause(*outputs, crtcs, primaryId);
  }
  // The most lasting cause is named: an output off outlasts the monitor's
  // power, which outlasts the screen saver.
  state.blankedBy = !output.empty() ? output : !dpms.empty() ? dpms : saver;
  for (const auto& [by, seconds] : timeouts) {
    if (seconds != 0 && (state.blankAfterSeconds == 0 || seconds < state.blankAfterSeconds)) {
      state.blankAfterSeconds = seconds;
      state.blankAfterBy = by;
    }
  }
  return state;
}

}  // namespace orv::x11
