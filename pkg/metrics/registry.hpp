#pragma once
// Gauges, the registry that holds them, and gathering into plain snapshots.

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/error.hpp"

namespace orv::metrics {

using platform::Error;
using platform::Result;

// A named value without labels. Thread-safe: one atomic 64-bit word.
class Gauge {
 public:
  Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }

 private:
  const std::string name_;
  const std::string help_;
  std::atomic<double> value_{0.0};
  static_assert(std::atomic<double>::is_always_lock_free);
};

// What gathering yields for one gauge: a plain copy, detached from the
// registry.
struct MetricFamily {
  std::string name;
  std::string help;
  double value = 0;
  bool operator==(const MetricFamily&) const = default;
};

// Families together with the error gathering met, if any: a failed
// gathering may still deliver some families.
struct Gathered {
  std::vector<MetricFamily> families;
  std::optional<Error> error;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  virtual Gathered Gather() const = 0;
};

// The agent's registry: holds gauges by name, never removes them.
// Thread-safe: registering takes the lock exclusively, gathering shares it
// only to copy the list.
class Registry final : public Gatherer {
 public:
  Result<void> Register(std::shared_ptr<const Gauge> gauge);
  Gathered Gather() const override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Gauge>> gauges_;
};

// Creates a gauge and registers it; a failure writes the registry's error
// text on standard error and ends the process with status 2.
std::shared_ptr<Gauge> MustRegisterGauge(Registry& registry, std::string name, std::string help);

// True for an ASCII letter, "_" or ":" followed by letters, digits, "_", ":".
bool isValidMetricName(std::string_view name);

// One error as is; several as "N error(s) occurred:\n* a\n* b".
std::optional<Error> combineErrors(const std::vector<Error>& errors);

}  // namespace orv::metrics
