/*
 * Keeps the registered gauges and turns them into snapshots sorted by name. Register validates a
 * gauge and appends it under the exclusive lock; Gather copies the pointer list under the shared
 * lock and does the rest without it. MustRegisterGauge gives its caller the writable gauge while
 * the registry holds the same object as const, so later Set calls show up in the next Gather.
 */
#include "pkg/metrics/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "pkg/platform/nowait.hpp"
#include "pkg/platform/quote.hpp"

namespace orv::metrics {
namespace {

using platform::quoteText;

// How a descriptor reads in the registry's messages.
std::string describe(const Gauge& g) {
  return "Desc{fqName: " + quoteText(g.name()) + ", help: " + quoteText(g.help()) +
         ", constLabels: {}, variableLabels: {}}";
}

}  // namespace

bool isValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit is accepted only after the first character: "g0" passes, "1bad" does not. Bytes
    // outside ASCII fail every range.
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::optional<Error> combineErrors(const std::vector<Error>& errors) {
  // No errors must give no value, since Gather stores this result directly as its error.
  if (errors.empty()) return std::nullopt;
  if (errors.size() == 1) return errors.front();
  std::string text = fmt::format("{} error(s) occurred:", errors.size());
  for (const auto& e : errors) text += "\n* " + e.text();
  return Error(std::move(text));
}

Result<void> Registry::Register(std::shared_ptr<const Gauge> gauge) {
  if (!isValidMetricName(gauge->name())) {
    return std::unexpected(Error("descriptor " + describe(*gauge) + " is invalid: " + quoteText(gauge->name()) +
                                 " is not a valid metric name"));
  }
  // One exclusive lock covers both the search and the append; otherwise two threads could both
  // find a name free and both add it.
  std::unique_lock lock(mu_);
  for (const auto& g : gauges_) {
    if (g->name() != gauge->name()) continue;
    if (g->help() != gauge->help()) {
      return std::unexpected(Error("a previously registered descriptor with the same fully-qualified name as " +
                                   describe(*gauge) + " has different label names or a different help string"));
    }
    return std::unexpected(Error("duplicate metrics collector registration attempted"));
  }
  gauges_.push_back(std::move(gauge));
  return {};
}

Gathered Registry::Gather() const {
  std::vector<std::shared_ptr<const Gauge>> gauges;
  {
    std::shared_lock lock(mu_);
    // The copied pointers keep the gauges alive, and values are read after the lock is released,
    // so a slow gathering does not hold up Register.
    gauges = gauges_;
  }
  std::vector<MetricFamily> families;
  families.reserve(gauges.size());
  for (const auto& g : gauges) families.push_back({g->name(), g->help(), g->Value()});
  // The duplicate check below compares neighbours only, so it depends on this order.
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  // Registration keeps names unique; a family that still shows up twice is
  // reported and left out rather than exposed twice.
  Gathered out;
  out.families.reserve(families.size());
  std::vector<Error> errors;
  for (auto& f : families) {
    if (!out.families.empty() && out.families.back().name == f.name) {
      errors.emplace_back("collected metric " + quoteText(f.name) +
                          " was collected before with the same name and label values");
      continue;
    }
    out.families.push_back(std::move(f));
  }
  out.error = combineErrors(errors);
  return out;
}

std::shared_ptr<Gauge> MustRegisterGauge(Registry& registry, std::string name, std::string help) {
  auto gauge = std::make_shared<Gauge>(std::move(name), std::move(help));
  if (auto r = registry.Register(gauge); !r) {
    // Nothing is left to do if this cannot be written: the process ends.
    (void)platform::writeNoWait(STDERR_FILENO, r.error().text() + "\n");
    // Ends the process without running destructors or atexit handlers.
    std::_Exit(2);
  }
  return gauge;
}

}  // namespace orv::metrics
