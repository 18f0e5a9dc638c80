#include "pkg/monitoring/processes/processes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/monitoring/processes/ssh_tunnel.hpp"
#include "test/support/clock.hpp"
#include "test/support/descriptors.hpp"
#include "test/support/fake_proc.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/scratch.hpp"

namespace orv::processes {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeProc;
using testsupport::statRecord;
using testsupport::writeFile;

TEST(Setup, RegistersBothGaugesAtZero) {
  metrics::Registry registry;
  setupSSH(registry);
  setup(registry);
  EXPECT_THAT(
      registry.Gather().families,
      ::testing::ElementsAre(metrics::MetricFamily{"vaz_cefclient_processes",
                                                   "The number of cefclient processes running on this player", 0},
                             metrics::MetricFamily{"vaz_ssh_tunnel_status", "The status of the VAZ SSH tunnel", 0}));
}

TEST(CountProcesses, CountsRunningProcessesNamedExactlyCefclient) {
  FakeProc proc;
  proc.add(10, "cefclient");
  proc.add(11, "cefclient");
  proc.add(12, "cefclient");
  proc.add(20, "cefclient2");
  proc.add(21, "CefClient");
  proc.add(22, "cefclient ");
  proc.add(23, "cefclient_rende");
  proc.add(24, "sleep");  // run as "exec -a cefclient sleep"
  proc.add(25, "cefclient", 'Z');
  proc.addVanished("26");
  proc.add("27", "27 (cefclient) S\n");

  metrics::Registry registry;
  auto m = setup(registry);
  testsupport::MemFile log;
  ProcessCounter(proc.root(), log.fd()).count(m);
  EXPECT_EQ(m.CefClients->Value(), 3);

  // With no player left the count drops to 0.
  FakeProc none;
  ProcessCounter(none.root(), log.fd()).count(m);
  EXPECT_EQ(m.CefClients->Value(), 0);
  EXPECT_EQ(log.text(), "");
}

TEST(CountProcesses, FailedListingKeepsTheGauge) {
  FakeProc proc;
  metrics::Registry registry;
  auto m = setup(registry);
  m.CefClients->Set(4);
  testsupport::MemFile log;
  ProcessCounter(proc.path("missing"), log.fd()).count(m);
  EXPECT_EQ(log.text(), "Failed to read process list\n");
  EXPECT_EQ(m.CefClients->Value(), 4);
}

// Out of descriptors (a flood of connections), the agent cannot count, and
// that is no fault of the box: the gauge keeps its value rather than a
// count of too few, and the log gets one line while it lasts.
TEST(CountProcesses, TheAgentsOwnShortageKeepsTheGauge) {
  FakeProc proc;
  proc.add(10, "cefclient");
  metrics::Registry registry;
  auto m = setup(registry);
  testsupport::MemFile log;
  ProcessCounter counter(proc.root(), log.fd());
  // With one descriptor free, /proc opens and the record does not.
  for (const auto& [free, cause] :
       {std::pair{0, "open " + proc.root()}, std::pair{1, "open " + proc.root() + "/10/stat"}}) {
    SCOPED_TRACE(free);
    m.CefClients->Set(4);
    const size_t before = log.text().size();
    {
      testsupport::DescriptorsTaken taken(free);
      counter.count(m);
      counter.count(m);
    }
    EXPECT_EQ(m.CefClients->Value(), 4);
    EXPECT_EQ(log.text().substr(before),
              "Process list not read, the agent itself is short of resources (the gauge keeps its value): " + cause +
                  ": too many open files\n");
    counter.count(m);
    EXPECT_EQ(m.CefClients->Value(), 1);
  }
}

// Each monitor on a clock that allows one tick: the gauge is registered
// when the call returns, the tick reads the given /proc, pid file and log
// output, and a stop ends the loop waiting for the next tick.
TEST(Monitors, RegisterTheGaugeTickOnTheirClockAndStop) {
  FakeProc proc;
  proc.add(10, "cefclient");
  proc.add(11, "cefclient");
  proc.add(100, "ssh");
  writeFile(proc.path("tunnel.pid"), "100\n");
  using Start = std::function<std::jthread(metrics::Registry&, platform::Clock&, int logFd)>;
  auto processes = [](std::string procRoot) -> Start {
    return [procRoot](metrics::Registry& registry, platform::Clock& clock, int logFd) {
      return MonitorProcesses(10s, registry, {.clock = &clock, .procRoot = procRoot, .logFd = logFd});
    };
  };
  auto tunnel = [&](std::string pidFile) -> Start {
    return [&proc, pidFile](metrics::Registry& registry, platform::Clock& clock, int logFd) {
      return MonitorSSHTunnel(10s, registry,
                              {.clock = &clock, .pidFile = pidFile, .procRoot = proc.root(), .logFd = logFd});
    };
  };
  const struct {
    Start start;
    metrics::MetricFamily family;  // after the tick
    std::string log;
  } cases[] = {
      {processes(proc.root()), {kProcessesGaugeName, kProcessesGaugeHelp, 2}, ""},
      {processes(proc.path("missing")), {kProcessesGaugeName, kProcessesGaugeHelp, 0}, "Failed to read process list\n"},
      {tunnel(proc.path("tunnel.pid")), {kTunnelGaugeName, kTunnelGaugeHelp, 1}, ""},
      {tunnel(proc.path("missing.pid")), {kTunnelGaugeName, kTunnelGaugeHelp, 0}, "Failed to open SSH pidfile\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family.name + " " + std::to_string(c.family.value));
    testsupport::BlockingClock clock(1);
    metrics::Registry registry;
    testsupport::MemFile log;
    std::jthread loop = c.start(registry, clock, log.fd());
    const auto registered = registry.Gather().families;
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].name, c.family.name);
    ASSERT_TRUE(clock.waitUntilBlocked());
    EXPECT_EQ(registry.Gather().families, std::vector{c.family});
    loop.request_stop();
    loop.join();
    EXPECT_EQ(log.text(), c.log);
  }
}

}  // namespace
}  // namespace orv::processes
