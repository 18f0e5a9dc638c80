/*
 * Checks registration, gathering and error joining against real Registry objects. Expected errors
 * are compared as full texts, so changing the wording of a message in the registry fails these
 * tests. One test runs a writer thread against a gathering loop, and the fatal path of
 * MustRegisterGauge runs in a child process because it ends the process it is called in.
 */
#include "pkg/metrics/registry.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orv::metrics {
namespace {

// Returns a gauge that is not const, so a test can still call Set after the registry has taken its
// const pointer.
auto gauge(std::string name, std::string help) { return std::make_shared<Gauge>(std::move(name), std::move(help)); }

TEST(Registry, RegistrationOutcomes) {
  const std::string tunnelHelp = "The status of the VAZ SSH tunnel";
  const struct {
    std::string name;
    std::string help;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"vaz_ssh_tunnel_status", tunnelHelp, ""},
      {"vaz_ssh_tunnel_status", tunnelHelp, "duplicate metrics collector registration attempted"},
      {"vaz_ssh_tunnel_status", "other",
       "a previously registered descriptor with the same fully-qualified name as Desc{fqName: "
       "\"vaz_ssh_tunnel_status\", help: \"other\", constLabels: {}, variableLabels: {}} has different label "
       "names or a different help string"},
      {"1bad", "h",
       "descriptor Desc{fqName: \"1bad\", help: \"h\", constLabels: {}, variableLabels: {}} is invalid: "
       "\"1bad\" is not a valid metric name"},
      {"", "h",
       "descriptor Desc{fqName: \"\", help: \"h\", constLabels: {}, variableLabels: {}} is invalid: "
       "\"\" is not a valid metric name"},
      {"bad-name", "say \"hi\"\\\n\t\x01",
       "descriptor Desc{fqName: \"bad-name\", help: \"say \\\"hi\\\"\\\\\\n\\t\\x01\", constLabels: {}, "
       "variableLabels: {}} is invalid: \"bad-name\" is not a valid metric name"},
      {"_ok:name9", "", ""},
      {"caf\xc3\xa9", "\xff",
       "descriptor Desc{fqName: \"caf\xc3\xa9\", help: \"\\xff\", constLabels: {}, variableLabels: {}} is "
       "invalid: \"caf\xc3\xa9\" is not a valid metric name"},
  };
  // All cases share this registry and run in order: the duplicate and the differing help string
  // are refused only because the first case has already taken the name.
  Registry registry;
  for (const auto& c : cases) {
    auto r = registry.Register(gauge(c.name, c.help));
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    } else {
      // Must be an ASSERT: going on after an unexpected success would call error() on a result
      // that has none.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Failed registrations left the registry as it was.
  auto g = registry.Gather();
  // The two are "vaz_ssh_tunnel_status" and "_ok:name9"; the latter also shows that an empty help
  // text is accepted.
  ASSERT_EQ(g.families.size(), 2u);
  EXPECT_FALSE(g.error);
}

TEST(Registry, GathersByNameWhateverTheRegistrationOrder) {
  Registry registry;
  auto stuck = gauge("vaz_stuck_on_colour", "The number of times dmp is stuck on a colour");
  auto tunnel = gauge("vaz_ssh_tunnel_status", "The status of the VAZ SSH tunnel");
  auto players = gauge("vaz_cefclient_processes", "The number of cefclient processes running on this player");
  // This order is the exact reverse of the sorted one, so a Gather that did not sort would fail
  // below.
  for (const auto& g : {stuck, tunnel, players}) ASSERT_TRUE(registry.Register(g).has_value());
  // Values are set after registration to show that the registry shares the gauge and did not copy
  // it. `stuck` is never set and reads as its initial 0.
  players->Set(2);
  tunnel->Set(1);
  auto got = registry.Gather();
  EXPECT_FALSE(got.error);
  ASSERT_EQ(got.families.size(), 3u);
  EXPECT_EQ(got.families[0], (MetricFamily{players->name(), players->help(), 2}));
  EXPECT_EQ(got.families[1], (MetricFamily{tunnel->name(), tunnel->help(), 1}));
  EXPECT_EQ(got.families[2], (MetricFamily{stuck->name(), stuck->help(), 0}));
}

// Every gathering during registrations sees a sorted list that only grows.
// The two threads seldom meet, so a list read or changed without the lock
// passes here in a plain build; the thread sanitizer, which CI runs every
// unit test under, reports such an access whether or not they meet.
TEST(Registry, RegisterAndGatherConcurrently) {
  Registry registry;
  std::thread writer([&] {
    // A failed ASSERT here only leaves the lambda, which ends the writer early; the final count
    // would then fall short of 200.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(registry.Register(gauge("g" + std::to_string(i), "h")).has_value());
  });
  size_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    auto got = registry.Gather();
    // Gauges are never removed, so a later gathering cannot hold fewer families than an earlier
    // one.
    EXPECT_GE(got.families.size(), last);
    last = got.families.size();
    // The order is by text, not by number: "g10" comes before "g2".
    EXPECT_TRUE(
        std::is_sorted(got.families.begin(), got.families.end(), [](auto& a, auto& b) { return a.name < b.name; }));
  }
  // The final count is exact only once the writer has finished, and a thread that is still
  // joinable would terminate the program when destroyed.
  writer.join();
  EXPECT_EQ(registry.Gather().families.size(), 200u);
}

TEST(CombineErrors, OneAsIsSeveralCounted) {
  EXPECT_FALSE(combineErrors({}));
  EXPECT_EQ(combineErrors({Error("a")})->text(), "a");
  EXPECT_EQ(combineErrors({Error("a"), Error("b")})->text(), "2 error(s) occurred:\n* a\n* b");
}

TEST(MustRegisterGauge, FailureExitsWithStatusTwoAndTheText) {
  Registry registry;
  MustRegisterGauge(registry, "vaz_ssh_tunnel_status", "h");
  // The name is already taken by the call above, so this one fails inside the child. The anchored
  // pattern allows nothing on standard error besides the message and its newline.
  EXPECT_EXIT(MustRegisterGauge(registry, "vaz_ssh_tunnel_status", "h"), ::testing::ExitedWithCode(2),
              "^duplicate metrics collector registration attempted\n$");
}

}  // namespace
}  // namespace orv::metrics
