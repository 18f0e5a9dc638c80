// Named loggers: the root logger, its presets, sampling, stack traces and
// output.
#include <unistd.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "pkg/log/entry.hpp"
#include "pkg/log/logger.hpp"
#include "pkg/platform/fd.hpp"

namespace orv::log {
namespace {

constexpr size_t kCountersPerLevel = 4096;
constexpr uint64_t kSampleFirst = 100;
constexpr uint64_t kSampleThereafter = 100;
constexpr int64_t kSampleTick = 1'000'000'000;  // nanoseconds

// The logging layer's source files and classes; their frames are left out of
// traces. Both are checked: an out-of-line copy of a header function may have
// a name but no source position. The trace's own capture, inlined here, is
// left out as well.
constexpr std::string_view kLayerFiles[] = {"pkg/log/named.cpp", "pkg/log/logger.hpp"};
constexpr std::string_view kLayerClasses[] = {
    "orv::log::Logger::", "orv::log::StructuredLogger::", "orv::log::Root::", "boost::stacktrace::"};

bool inLoggingLayer(std::string_view function, std::string_view file) {
  for (std::string_view own : kLayerFiles) {
    if (file.ends_with(own) && (file.size() == own.size() || file[file.size() - own.size() - 1] == '/')) {
      return true;
    }
  }
  // Only the qualified name counts, not the parameter list.
  const std::string_view qualified = function.substr(0, function.find('('));
  for (std::string_view own : kLayerClasses) {
    if (qualified.find(own) != std::string_view::npos) return true;
  }
  return false;
}

struct Frame {
  std::string function, file;
  size_t line;
};

// Every call that the code at `pc` stands for, innermost first: where the
// compiler inlined a function into its caller, one return address holds
// both calls, and each is a frame of its own.
void appendCallsAt(const void* pc, std::vector<Frame>& frames) {
  const size_t before = frames.size();
  // The same per-thread reader of the debug information that Boost's own
  // frame lookups use, so it is loaded once.
  backtrace_state* state = boost::stacktrace::detail::construct_state({});
  if (state == nullptr) return;
  const auto ignoreError = [](void*, const char*, int) {};
  backtrace_pcinfo(
      state, reinterpret_cast<uintptr_t>(pc),
      [](void* out, uintptr_t, const char* file, int line, const char* function) {
        static_cast<std::vector<Frame>*>(out)->push_back({function ? boost::core::demangle(function) : std::string(),
                                                          file ? file : std::string(),
                                                          file ? static_cast<size_t>(line) : 0});
        return 0;
      },
      ignoreError, &frames);
  const bool found = frames.size() > before && !(frames.back().function.empty() && frames.back().file.empty());
  if (!found) frames.resize(before);
  // The outermost call is the function that holds `pc`; the symbol table
  // names it in full, where debug information may give its bare name.
  std::string symbol;
  backtrace_syminfo(
      state, reinterpret_cast<uintptr_t>(pc),
      [](void* out, uintptr_t, const char* name, uintptr_t, uintptr_t) {
        if (name != nullptr) *static_cast<std::string*>(out) = boost::core::demangle(name);
      },
      ignoreError, &symbol);
  if (!found) {
    frames.push_back({std::move(symbol), std::string(), 0});
  } else if (!symbol.empty()) {
    frames.back().function = std::move(symbol);
  }
}

}  // namespace

// What a root logger and all loggers named from it share. Thread-safe.
class Root {
 public:
  Root(Preset preset, Outputs outputs, WallClock clock)
      : preset_(preset),
        outputs_(outputs),
        clock_(std::move(clock)),
        counters_(preset == Preset::kProduction ? std::make_unique<Counter[]>(kLevelCount * kCountersPerLevel) : nullptr) {}

  Level minLevel() const { return preset_ == Preset::kProduction ? Level::kInfo : Level::kDebug; }

  void write(Level level, std::string_view name, std::string_view message, const std::source_location& where) {
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    if (counters_ && !sampled(level, message, now)) return;
    const Level stackLevel = preset_ == Preset::kProduction ? Level::kError : Level::kWarn;
    const std::string stack = level >= stackLevel ? stackTrace() : std::string();
    const detail::Entry entry{level, now, name, message, where.file_name(), where.line(), stack};
    const std::string line = preset_ == Preset::kProduction ? detail::encodeJson(entry) : detail::encodeConsole(entry);
    platform::Result<void> written;
    {
      std::lock_guard lock(outMu_);
      written = platform::writeAll(outputs_.fd, line);
    }
    if (!written) {
      std::string report;
      detail::appendLocalTime(report, now);
      report += " write error: " + written.error().text() + "\n";
      std::lock_guard lock(errMu_);
      (void)platform::writeAll(outputs_.errorFd, report);  // nowhere left to report to
    }
  }

 private:
  // The calls that lead here, from the first frame outside the logging layer
  // out to main or the thread's start: "function\n\tfile:line" per frame,
  // joined by line feeds. Frames with neither name nor source, and trailing
  // frames without source (a thread library's start-up), are left out.
  [[gnu::noinline]] static std::string stackTrace() {
    std::vector<Frame> calls, frames;
    bool leading = true;
    for (const boost::stacktrace::frame& raw : boost::stacktrace::stacktrace()) {
      // A return address belongs to the instruction after the call; one byte
      // back is still the call, and so its line.
      calls.clear();
      appendCallsAt(static_cast<const char*>(raw.address()) - 1, calls);
      bool atMain = false;
      for (Frame& call : calls) {
        if (leading && inLoggingLayer(call.function, call.file)) continue;
        leading = false;
        if (call.function.empty() && call.file.empty()) continue;  // nothing to show
        atMain = call.function == "main";
        frames.push_back(std::move(call));
      }
      if (atMain) break;  // the rest is the C runtime's start-up
    }
    while (!frames.empty() && frames.back().file.empty()) frames.pop_back();
    std::string out;
    for (const Frame& f : frames) {
      if (!out.empty()) out += '\n';
      out += f.function.empty() ? "???" : f.function;
      out += "\n\t";
      out += f.file.empty() ? "???" : f.file;
      out += ':';
      out += std::to_string(f.line);
    }
    return out;
  }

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
  std::mutex outMu_;
  std::mutex errMu_;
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

void StructuredLogger::write(Level level, std::string_view message, const std::source_location& where) const {
  if (enabled(level)) root_->write(level, name_, message, where);
}

StructuredLogger GetStructuredLogger(std::string_view name) { return processRoot().named(name); }
Logger GetLogger(std::string_view name) { return Logger(GetStructuredLogger(name)); }

}  // namespace orv::log
