// The display monitor's hot path on a full-HD frame: the uniform-colour scan,
// the picture's fingerprint and both in one pass next to memcpy of the same
// bytes, and one full-screen capture judged in place next to one copied out.
// And what a cycle adds beside its two captures, asking the server whether
// the viewers see the picture, next to its floor, one MIT-SCREEN-SAVER
// QueryInfo. Captures run against an Xvfb of their own; the CPU column is
// this process's (the agent's) time.
#include <benchmark/benchmark.h>
#include <xcb/screensaver.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/monitoring/displays/picture.hpp"
#include "pkg/x11/x11shm.hpp"
#include "test/support/xvfb.hpp"

namespace {

using namespace orv;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kFrame = size_t{kWidth} * kHeight * 4;

std::vector<uint8_t> uniformFrame() {
  std::vector<uint8_t> frame(kFrame);
  for (size_t i = 0; i < kFrame; i += 4) {
    frame[i] = 0x80;
    frame[i + 1] = 0x40;
    frame[i + 2] = 0x20;
    frame[i + 3] = static_cast<uint8_t>(i);  // padding that must be ignored
  }
  return frame;
}

void BM_IsUniformColor(benchmark::State& state) {
  const auto frame = uniformFrame();
  const x11::PixelFormat format{24, 4, {0xff, 0xff, 0xff, 0}, kWidth, size_t{kWidth} * 4};
  for (auto _ : state) {
    bool uniform = displays::isUniformColor(frame, format);
    benchmark::DoNotOptimize(uniform);
    if (!uniform) state.SkipWithError("not uniform");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_IsUniformColor);

// Each capture's fingerprint, in the format of a depth-24 server (the
// padding byte masked out), over frames that differ and together exceed
// the caches, so every one comes from memory as a fresh capture may.
void BM_Fingerprint(benchmark::State& state) {
  const x11::PixelFormat format{24, 4, {0xff, 0xff, 0xff, 0}, kWidth, size_t{kWidth} * 4};
  std::vector<std::vector<uint8_t>> frames(8, uniformFrame());
  for (size_t i = 0; i < frames.size(); ++i) frames[i][kFrame / 2] = static_cast<uint8_t>(i);
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(displays::fingerprint(frames[next], format));
    next = (next + 1) % frames.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond);

void BM_MemcpyFrame(benchmark::State& state) {
  const auto frame = uniformFrame();
  std::vector<uint8_t> copy(kFrame, 1);
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.data(), kFrame);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_MemcpyFrame);

// Both answers in one pass over the same frames as BM_Fingerprint.
void BM_Judge(benchmark::State& state) {
  const x11::PixelFormat format{24, 4, {0xff, 0xff, 0xff, 0}, kWidth, size_t{kWidth} * 4};
  std::vector<std::vector<uint8_t>> frames(8, uniformFrame());
  for (size_t i = 0; i < frames.size(); ++i) frames[i][kFrame / 2] = static_cast<uint8_t>(i);
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(displays::judge(frames[next], format));
    next = (next + 1) % frames.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_Judge)->Unit(benchmark::kMillisecond);

// The X server the capture benchmarks run against: a full-HD Xvfb with a
// solid root, started here and ended at exit.
struct Target {
  std::string display;
  pid_t pid = -1;
  std::string error;
  x11::ClientOptions clientOptions() const { return {.display = display, .authorityFile = "/dev/null"}; }
};

const Target& server() {
  static const Target target = [] {
    static testsupport::XvfbServer xvfb("1920x1080x24");
    if (xvfb.error().empty() && !xvfb.run({"xsetroot", "-solid", "#204080"})) return Target{"", -1, "xsetroot"};
    return Target{xvfb.display(), xvfb.pid(), xvfb.error()};
  }();
  return target;
}

// Nanoseconds the process `pid` has run on a CPU (its main thread, which is
// all of an Xvfb), from the scheduler's statistics; 0 when unreadable.
uint64_t runNanoseconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return ns;
}

uint64_t processCpuNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
}

// Runs `capture` once per iteration on one connection. Besides the wall
// time: the X server's CPU per capture (the time the player's own drawing
// may wait) and this process's, in milliseconds.
template <class F>
void captures(benchmark::State& state, F capture) {
  if (!server().error.empty()) return state.SkipWithError(server().error.c_str());
  x11::Client client(server().clientOptions());
  auto conn = testsupport::connectWithExtensions(client);
  if (!conn) return state.SkipWithError(conn.error().text().c_str());
  // The connection's first capture makes its segment.
  if (!client.CaptureScreen(**conn, 0, 0, kWidth, kHeight)) return state.SkipWithError("capture failed");
  const uint64_t serverBefore = runNanoseconds(server().pid);
  const uint64_t agentBefore = processCpuNanoseconds();
  for (auto _ : state) {
    if (!capture(client, **conn)) return state.SkipWithError("capture failed");
  }
  const auto perCapture = [&](uint64_t ns) {
    return static_cast<double>(ns) / 1e6 / static_cast<double>(state.iterations());
  };
  state.counters["server_ms"] = perCapture(runNanoseconds(server().pid) - serverBefore);
  state.counters["agent_ms"] = perCapture(processCpuNanoseconds() - agentBefore);
}

// One full-screen capture as the monitor makes it: judged where the server
// wrote it.
void BM_CaptureScreen(benchmark::State& state) {
  captures(state, [](x11::Client& client, x11::Conn& conn) {
    auto view = client.CaptureScreen(conn, 0, 0, kWidth, kHeight);
    if (!view || view->bytes.size() != kFrame) return false;
    benchmark::DoNotOptimize(displays::judge(view->bytes, view->format));
    return true;
  });
}
BENCHMARK(BM_CaptureScreen)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// One full-screen capture copied out (GetImageData), not judged.
void BM_GetImageData(benchmark::State& state) {
  captures(state, [](x11::Client& client, x11::Conn& conn) {
    auto image = client.GetImageData(conn, 0, 0, kWidth, kHeight);
    if (!image || image->size() != kFrame) return false;
    benchmark::DoNotOptimize(image->data());
    return true;
  });
}
BENCHMARK(BM_GetImageData)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// What each cycle asks beside its captures: the screen saver's state and
// timeout, DPMS's and the first screen's RandR output where the server
// offers them, in one round trip. The X server's CPU and this process's
// per call, in microseconds.
void BM_QueryScreenState(benchmark::State& state) {
  if (!server().error.empty()) return state.SkipWithError(server().error.c_str());
  x11::Client client(server().clientOptions());
  auto conn = testsupport::connectWithExtensions(client);
  if (!conn) return state.SkipWithError(conn.error().text().c_str());
  if (!client.QueryScreenState(**conn)) return state.SkipWithError("not asked");  // the extensions, once
  const uint64_t serverBefore = runNanoseconds(server().pid);
  const uint64_t agentBefore = processCpuNanoseconds();
  for (auto _ : state) {
    auto shown = client.QueryScreenState(**conn);
    if (!shown) return state.SkipWithError(shown.error().text().c_str());
    benchmark::DoNotOptimize(shown->blankAfterSeconds);
  }
  const auto perCall = [&](uint64_t ns) {
    return static_cast<double>(ns) / 1e3 / static_cast<double>(state.iterations());
  };
  state.counters["server_us"] = perCall(runNanoseconds(server().pid) - serverBefore);
  state.counters["agent_us"] = perCall(processCpuNanoseconds() - agentBefore);
}
BENCHMARK(BM_QueryScreenState)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

// Its floor: one MIT-SCREEN-SAVER QueryInfo and its reply, plain xcb; with
// the argument 1, the core GetScreenSaver (the timeout) in the same round
// trip, what reading the timeout every cycle adds.
void BM_ScreenSaverQueryInfo(benchmark::State& state) {
  if (!server().error.empty()) return state.SkipWithError(server().error.c_str());
  xcb_connection_t* c = xcb_connect(server().display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) return state.SkipWithError("connect");
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const uint64_t serverBefore = runNanoseconds(server().pid);
  const uint64_t agentBefore = processCpuNanoseconds();
  const bool withTimeout = state.range(0) == 1;
  for (auto _ : state) {
    const auto info = xcb_screensaver_query_info(c, root);
    if (withTimeout) free(xcb_get_screen_saver_reply(c, xcb_get_screen_saver(c), nullptr));
    free(xcb_screensaver_query_info_reply(c, info, nullptr));
  }
  const auto perCall = [&](uint64_t ns) {
    return static_cast<double>(ns) / 1e3 / static_cast<double>(state.iterations());
  };
  state.counters["server_us"] = perCall(runNanoseconds(server().pid) - serverBefore);
  state.counters["agent_us"] = perCall(processCpuNanoseconds() - agentBefore);
  xcb_disconnect(c);
}
BENCHMARK(BM_ScreenSaverQueryInfo)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
