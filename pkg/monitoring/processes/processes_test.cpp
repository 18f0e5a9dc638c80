#include "pkg/monitoring/processes/processes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/fake_proc.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/scratch.hpp"
#include "pkg/monitoring/processes/ssh_tunnel.hpp"

namespace orv::processes {
namespace {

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
  ProcReader reader(proc.root());
  testsupport::MemFile log;
  countProcesses(m, reader, log.fd());
  EXPECT_EQ(m.CefClients->Value(), 3);

  // With no player left the count drops to 0.
  FakeProc none;
  ProcReader empty(none.root());
  countProcesses(m, empty, log.fd());
  EXPECT_EQ(m.CefClients->Value(), 0);
  EXPECT_EQ(log.text(), "");
}

TEST(CountProcesses, FailedListingKeepsTheGauge) {
  FakeProc proc;
  metrics::Registry registry;
  auto m = setup(registry);
  m.CefClients->Set(4);
  ProcReader reader(proc.path("missing"));
  testsupport::MemFile log;
  countProcesses(m, reader, log.fd());
  EXPECT_EQ(log.text(), "Failed to read process list\n");
  EXPECT_EQ(m.CefClients->Value(), 4);
}

}  // namespace
}  // namespace orv::processes
