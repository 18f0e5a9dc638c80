#pragma once
// The agent's three diagnostic channels, all on standard error:
//  - the standard logger: "2006/01/02 15:04:05 file.cpp:12: message";
//  - bare lines: the text alone;
//  - named loggers (GetLogger): levelled entries with caller and stack trace.

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace orv::log {

// Header flags of the standard logger.
inline constexpr int kDate = 1;
inline constexpr int kTime = 2;
inline constexpr int kShortFile = 16;

// A logger that writes "header message\n" with one write(2) per line.
// Thread-safe.
class StdLogger {
 public:
  explicit StdLogger(int fd, int flags = kDate | kTime) : fd_(fd), flags_(flags) {}

  void setFlags(int flags) { flags_.store(flags, std::memory_order_relaxed); }
  int flags() const { return flags_.load(std::memory_order_relaxed); }

  void print(std::string_view message, std::source_location where = std::source_location::current());
  // Writes the line, then ends the process with exit status 1.
  [[noreturn]] void fatal(std::string_view message,
                          std::source_location where = std::source_location::current());

  // The header for the current time and `where`.
  std::string header(const std::source_location& where) const;

 private:
  int fd_;
  std::atomic<int> flags_;
  std::mutex mu_;
};

// The process's standard logger, on descriptor 2, flags kDate|kTime until
// start-up adds kShortFile.
StdLogger& Std();

// Standard logger calls at the caller's position.
inline void Print(std::string_view message, std::source_location where = std::source_location::current()) {
  Std().print(message, where);
}
[[noreturn]] inline void Fatal(std::string_view message,
                               std::source_location where = std::source_location::current()) {
  Std().fatal(message, where);
}

// Writes the parts and a line feed to standard error as one line; all bare
// lines share one lock so they never mix.
void BareLine(std::string_view text);
void BareLine(std::string_view prefix, std::string_view inserted, std::string_view suffix);

// ---------------------------------------------------------------------------
// Named loggers.

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// A format string that also records where the call was made.
template <class... Args>
struct LocatedFormat {
  template <class S>
  consteval LocatedFormat(const S& s, std::source_location where = std::source_location::current())
      : format(s), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// The root logger under a name: shares output, level gate, line form and
// sampling with the root. Immutable and thread-safe.
class StructuredLogger {
 public:
  StructuredLogger() = default;
  explicit StructuredLogger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // The name rule: "" leaves the name, a first name is taken as is, a
  // further one is joined with ".".
  StructuredLogger named(std::string_view name) const;

  bool enabled(Level level) const;
  // Writes one entry whose caller is `where`.
  void write(Level level, std::string_view message, const std::source_location& where) const;

 private:
  std::string name_;
};

// The printf-style form of a named logger.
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
    if (!base_.enabled(Level::kError)) return;
    base_.write(Level::kError, fmt::format(format.format, std::forward<Args>(args)...), format.location);
  }
  template <class... Args>
  void Debugf(LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) const {
    if (!base_.enabled(Level::kDebug)) return;
    base_.write(Level::kDebug, fmt::format(format.format, std::forward<Args>(args)...), format.location);
  }

 private:
  StructuredLogger base_;
};

StructuredLogger GetStructuredLogger(std::string_view name);
Logger GetLogger(std::string_view name);

}  // namespace orv::log
