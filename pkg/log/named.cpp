// Named loggers: the root logger, its presets, sampling, stack traces and
// output.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "pkg/log/entry.hpp"
#include "pkg/log/logger.hpp"
#include "pkg/log/stacktrace.hpp"
#include "pkg/platform/nowait.hpp"

namespace orv::log {
namespace {

constexpr size_t kCountersPerLevel = 4096;
constexpr uint64_t kSampleFirst = 100;
constexpr uint64_t kSampleThereafter = 100;
constexpr int64_t kSampleTick = 1'000'000'000;  // nanoseconds

}  // namespace

// What a root logger and all loggers named from it share. Thread-safe.
class Root {
 public:
  Root(Preset preset, Outputs outputs, WallClock clock)
      : preset_(preset),
        outputs_(outputs),
        clock_(std::move(clock)),
        counters_(preset == Preset::kProduction ? std::make_unique<Counter[]>(kLevelCount * kCountersPerLevel)
                                                : nullptr) {}

  Level minLevel() const { return preset_ == Preset::kProduction ? Level::kInfo : Level::kDebug; }

  void write(Level level, std::string_view name, std::string_view message, const std::source_location& where,
             const void* callSite) {
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    if (counters_ && !sampled(level, message, now)) return;
    const Level stackLevel = preset_ == Preset::kProduction ? Level::kError : Level::kWarn;
    const std::string stack = level >= stackLevel ? detail::stackTrace(where, callSite) : std::string();
    const detail::Entry entry{level, now, name, message, where.file_name(), where.line(), stack};
    const std::string line = preset_ == Preset::kProduction ? detail::encodeJson(entry) : detail::encodeConsole(entry);
    // Never waits for room: an entry the output cannot take now is lost.
    const platform::Result<void> written = platform::writeNoWait(outputs_.fd, line);
    if (!written) {
      std::string report;
      detail::appendLocalTime(report, now);
      report += " write error: " + written.error().text() + "\n";
      (void)platform::writeNoWait(outputs_.errorFd, report);  // nowhere left to report to
    }
  }

 private:
  struct Counter {
    std::atomic<int64_t> resetAt{0};
    std::atomic<uint64_t> count{0};
  };

  // Per level and message hash: the first 100 entries of each second, then
  // every 100th. Lock-free; racing resets may let a few more through.
  bool sampled(Level level, std::string_view message, std::chrono::system_clock::time_point now) {
    const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    Counter& c =
        counters_[static_cast<size_t>(level) * kCountersPerLevel + (detail::fnv32a(message) & (kCountersPerLevel - 1))];
    uint64_t n;
    int64_t resetAt = c.resetAt.load();
    if (t < resetAt) {
      n = c.count.fetch_add(1) + 1;
    } else {
      c.count.store(1);
      n = c.resetAt.compare_exchange_strong(resetAt, t + kSampleTick) ? 1 : c.count.fetch_add(1) + 1;
    }
    return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
  }

  const Preset preset_;
  const Outputs outputs_;
  const WallClock clock_;
  const std::unique_ptr<Counter[]> counters_;  // production only
};

Preset presetFor(const char* ginMode) {
  return ginMode != nullptr && std::string_view(ginMode) == "release" ? Preset::kProduction : Preset::kDevelopment;
}

platform::Result<StructuredLogger> buildRoot(const char* ginMode, Outputs outputs, WallClock clock) {
  try {
    auto root = std::make_shared<Root>(presetFor(ginMode), outputs, std::move(clock));
    const Level minLevel = root->minLevel();
    return StructuredLogger(std::move(root), "", minLevel);
  } catch (const std::bad_alloc&) {
    return std::unexpected(platform::Error("out of memory"));
  }
}

StructuredLogger rootOrExit(platform::Result<StructuredLogger> built) {
  if (!built) Fatal("Unable to create logger");
  return std::move(*built);
}

namespace {

// Never destroyed: detached tasks may still log while the process exits.
const StructuredLogger& processRoot() {
  static const StructuredLogger& root = *new StructuredLogger(rootOrExit(buildRoot(std::getenv("GIN_MODE"))));
  return root;
}

// GIN_MODE is read at process start even before any package asks for a logger.
[[maybe_unused]] const StructuredLogger& builtAtStart = processRoot();

}  // namespace

StructuredLogger::StructuredLogger() : StructuredLogger(processRoot()) {}

StructuredLogger StructuredLogger::named(std::string_view name) const {
  if (name.empty()) return *this;
  return StructuredLogger(root_, name_.empty() ? std::string(name) : name_ + "." + std::string(name), minLevel_);
}

// Never inlined: its return address is where a stack trace's frames begin.
[[gnu::noinline]] void StructuredLogger::write(Level level, std::string_view message,
                                               const std::source_location& where) const {
  if (enabled(level)) root_->write(level, name_, message, where, __builtin_return_address(0));
}

StructuredLogger GetStructuredLogger(std::string_view name) { return processRoot().named(name); }
Logger GetLogger(std::string_view name) { return Logger(GetStructuredLogger(name)); }

const Logger& PackageLogger(std::string_view name) {
  static std::mutex& mu = *new std::mutex;
  static auto& made = *new std::map<std::string, const Logger*, std::less<>>;
  std::lock_guard lock(mu);
  auto it = made.find(name);
  if (it == made.end()) it = made.emplace(std::string(name), new Logger(GetLogger(name))).first;
  return *it->second;
}

}  // namespace orv::log
