#pragma once
// The agent's three diagnostic channels, all on standard error:
//  - the standard logger: "2006/01/02 15:04:05 file.cpp:12: message";
//  - bare lines: the text alone;
//  - named loggers (GetLogger): levelled entries with caller and stack trace.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/platform/error.hpp"

namespace orv::log {

// Header flags of the standard logger.
inline constexpr int kDate = 1;
inline constexpr int kTime = 2;
inline constexpr int kShortFile = 16;

// A logger that writes "header message\n" with one write(2) per line, never
// waiting for room (platform::writeNoWait). Thread-safe.
class StdLogger {
 public:
  explicit StdLogger(int fd, int flags = kDate | kTime) : fd_(fd), flags_(flags) {}

  void setFlags(int flags) { flags_.store(flags, std::memory_order_relaxed); }
  int flags() const { return flags_.load(std::memory_order_relaxed); }

  void print(std::string_view message, std::source_location where = std::source_location::current());
  // Writes the line, then ends the process with exit status 1.
  [[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

  // The header for the current time and `where`.
  std::string header(const std::source_location& where) const;

 private:
  int fd_;
  std::atomic<int> flags_;
};

// The process's standard logger, on descriptor 2, flags kDate|kTime until
// start-up adds kShortFile.
StdLogger& Std();

// Standard logger calls at the caller's position.
inline void Print(std::string_view message, std::source_location where = std::source_location::current()) {
  Std().print(message, where);
}
[[noreturn]] inline void Fatal(std::string_view message, std::source_location where = std::source_location::current()) {
  Std().fatal(message, where);
}

// Writes the parts and a line feed to `fd` (standard error in production) as
// one line, in one write that never waits for room (platform::writeNoWait).
void BareLine(int fd, std::string_view text);
void BareLine(int fd, std::string_view prefix, std::string_view inserted, std::string_view suffix);

// ---------------------------------------------------------------------------
// Named loggers.

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };
inline constexpr int kLevelCount = 4;

// The two settings of a root logger.
enum class Preset {
  kDevelopment,  // debug and up; tab-separated lines; stack traces from warn
  kProduction,   // info and up; JSON lines; stack traces from error; sampled
};

// The preset for the value of GIN_MODE (nullptr when unset): exactly
// "release" is production, everything else development.
Preset presetFor(const char* ginMode);

// Where a root logger writes its entries, and its own write failures.
struct Outputs {
  int fd = 2;
  int errorFd = 2;
};

// The wall clock that entries take their time from.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A format string that also records where the call was made.
template <class... Args>
struct LocatedFormat {
  template <class S>
  consteval LocatedFormat(const S& s, std::source_location where = std::source_location::current())
      : format(s), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

class Root;

// A root logger under a name: shares output, level gate, line form and
// sampling with the root. Immutable; thread-safe.
class StructuredLogger {
 public:
  // The process's root logger (empty name).
  StructuredLogger();

  const std::string& name() const { return name_; }
  // The name rule: "" leaves the name, a first name is taken as is, a
  // further one is joined with ".".
  StructuredLogger named(std::string_view name) const;

  bool enabled(Level level) const { return level >= minLevel_; }
  // Writes one entry whose caller is `where`, if the level passes the gate
  // and sampling keeps it. Never fails towards the caller.
  void write(Level level, std::string_view message, const std::source_location& where) const;

 private:
  friend platform::Result<StructuredLogger> buildRoot(const char*, Outputs, WallClock);
  StructuredLogger(std::shared_ptr<Root> root, std::string name, Level minLevel)
      : root_(std::move(root)), name_(std::move(name)), minLevel_(minLevel) {}

  std::shared_ptr<Root> root_;
  std::string name_;
  Level minLevel_;
};

// Builds a root logger with the preset for `ginMode`, writing to `outputs`
// and timing entries by `clock` (the system clock when empty).
platform::Result<StructuredLogger> buildRoot(const char* ginMode, Outputs outputs = {}, WallClock clock = {});

// The built root logger; on failure writes "Unable to create logger" through
// the standard logger and ends the process with status 1.
StructuredLogger rootOrExit(platform::Result<StructuredLogger> built);

// The printf-style form of a named logger. The caller an entry records is the
// code that called these operations.
class Logger {
 public:
  explicit Logger(StructuredLogger base) : base_(std::move(base)) {}

  const StructuredLogger& structured() const { return base_; }

  // Error with a plain message; a "%" in it stays as it is.
  void Error(std::string_view message, std::source_location where = std::source_location::current()) const {
    if (base_.enabled(Level::kError)) base_.write(Level::kError, message, where);
  }
  // Error with a template and arguments.
  template <class... Args>
  void Errorf(LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) const {
    logf(Level::kError, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) const {
    logf(Level::kWarn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) const {
    logf(Level::kInfo, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debugf(LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) const {
    logf(Level::kDebug, format, std::forward<Args>(args)...);
  }

 private:
  // The gate comes first: below it nothing is formatted.
  template <class... Args>
  void logf(Level level, const LocatedFormat<std::type_identity_t<Args>...>& format, Args&&... args) const {
    if (!base_.enabled(level)) return;
    base_.write(level, fmt::format(format.format, std::forward<Args>(args)...), format.location);
  }

  StructuredLogger base_;
};

// The process's root logger under `name`. The root is built on first use
// from GIN_MODE, writing to standard error.
StructuredLogger GetStructuredLogger(std::string_view name);
Logger GetLogger(std::string_view name);

// A package's own logger `name`: made on the first call for that name and
// never destroyed, since a monitor thread may log while the process exits.
// The same object for the same name; thread-safe.
const Logger& PackageLogger(std::string_view name);

}  // namespace orv::log
