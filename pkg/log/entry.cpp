#include "pkg/log/entry.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace orv::log::detail {
namespace {

constexpr const char* kLower[kLevelCount] = {"debug", "info", "warn", "error"};
constexpr const char* kCapital[kLevelCount] = {"DEBUG", "INFO", "WARN", "ERROR"};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of `s`, 0 when there
// is none (overlong forms, surrogates and code points above U+10FFFF
// included).
size_t utf8Length(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = at(0);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || at(1) < lo || at(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (!isContinuation(at(i))) return 0;
  }
  return n;
}

int64_t epochNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8Length(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  out += '"';
}

void appendEpochSeconds(std::string& out, std::chrono::system_clock::time_point t) {
  const double seconds = static_cast<double>(epochNanos(t)) / 1e9;
  char buf[64];
  // Fixed notation without a precision is the shortest round-trip form.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (ec != std::errc{}) end = buf;  // unreachable for an int64 of nanoseconds
  out.append(buf, end);
}

void appendLocalTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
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
    const long a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    fmt::format_to(std::back_inserter(out), "{}{:02d}{:02d}", offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
  }
}

void appendCaller(std::string& out, std::string_view file, unsigned line) {
  size_t start = 0;
  if (size_t last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (size_t before = file.rfind('/', last - 1); before != std::string_view::npos) start = before + 1;
  }
  out += file.substr(start);
  out += ':';
  fmt::format_to(std::back_inserter(out), "{}", line);
}

std::string encodeJson(const Entry& e) {
  std::string out;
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
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace orv::log::detail
