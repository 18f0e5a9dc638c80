/*
 * Turns a log entry into text for machines or for people. encodeJson and encodeConsole each build
 * one string from front to back, leaving out the name, caller and stack when they are empty, and
 * both end it with a line feed. They share appendCaller but not the time form: JSON gets epoch
 * seconds, the console local time. The append helpers only add to the end of the string they are
 * given, so the order of calls is the order of the fields.
 */
#include "pkg/log/entry.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "pkg/platform/quote.hpp"

namespace orv::log::detail {

using platform::appendJsonString;

namespace {

// Both tables are indexed by the numeric value of Level, so their order must follow that enum.
constexpr const char* kLower[kLevelCount] = {"debug", "info", "warn", "error"};
constexpr const char* kCapital[kLevelCount] = {"DEBUG", "INFO", "WARN", "ERROR"};

int64_t epochNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void appendEpochSeconds(std::string& out, std::chrono::system_clock::time_point t) {
  // A double holds about 16 significant digits, so a present-day time loses its last nanoseconds:
  // 1700000000123456789 comes out as 1700000000.1234567.
  const double seconds = static_cast<double>(epochNanos(t)) / 1e9;
  char buf[64];
  // Fixed notation without a precision is the shortest round-trip form.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (ec != std::errc{}) end = buf;  // unreachable for an int64 of nanoseconds
  out.append(buf, end);
}

void appendLocalTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down even before the epoch, which keeps the milliseconds within 0 to 999: -1 ns
  // becomes second -1 and 999 ms, where truncation would give second 0.
  const auto secs = floor<seconds>(t);
  const auto millis = duration_cast<milliseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  const long offsetMinutes = tm.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, since / and % would both carry it: -210 minutes gives a =
    // 210, then 3 and 30, printed as -0330.
    const long a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    fmt::format_to(std::back_inserter(out), "{}{:02d}{:02d}", offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
  }
}

void appendCaller(std::string& out, std::string_view file, unsigned line) {
  size_t start = 0;
  // With the only slash at index 0, a second search would find that same slash and cut it off; the
  // last > 0 test keeps "/detect.cpp" whole.
  if (size_t last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (size_t before = file.rfind('/', last - 1); before != std::string_view::npos) start = before + 1;
  }
  out += file.substr(start);
  out += ':';
  fmt::format_to(std::back_inserter(out), "{}", line);
}

std::string encodeJson(const Entry& e) {
  std::string out;
  // Leaves an eighth extra for escapes in the stack, such as its line feeds; a longer result just
  // makes the string grow.
  out.reserve(128 + e.message.size() + e.stack.size() * 9 / 8);
  out += R"({"level":")";
  out += kLower[static_cast<int>(e.level)];
  out += R"(","ts":)";
  appendEpochSeconds(out, e.time);
  if (!e.name.empty()) {
    out += R"(,"logger":)";
    appendJsonString(out, e.name);
  }
  if (!e.callerFile.empty()) {
    std::string caller;
    appendCaller(caller, e.callerFile, e.callerLine);
    out += R"(,"caller":)";
    appendJsonString(out, caller);
  }
  out += R"(,"msg":)";
  appendJsonString(out, e.message);
  if (!e.stack.empty()) {
    out += R"(,"stacktrace":)";
    appendJsonString(out, e.stack);
  }
  out += "}\n";
  return out;
}

std::string encodeConsole(const Entry& e) {
  std::string out;
  out.reserve(64 + e.message.size() + e.stack.size());
  appendLocalTime(out, e.time);
  out += '\t';
  out += kCapital[static_cast<int>(e.level)];
  if (!e.name.empty()) {
    out += '\t';
    out += e.name;
  }
  if (!e.callerFile.empty()) {
    out += '\t';
    appendCaller(out, e.callerFile, e.callerLine);
  }
  out += '\t';
  out += e.message;
  if (!e.stack.empty()) {
    out += '\n';
    out += e.stack;
  }
  out += '\n';
  return out;
}

uint32_t fnv32a(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (char c : bytes) {
    // The cast stops a byte of 0x80 or more from being sign-extended into the upper bits where
    // char is signed.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace orv::log::detail
