#pragma once
// The two line forms of named-logger entries, as pure functions.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/log/logger.hpp"

namespace orv::log::detail {

// One entry, ready to be encoded. `callerFile` empty: no caller; `stack`
// empty: no stack trace.
struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string_view name;
  std::string_view message;
  std::string_view callerFile;
  unsigned callerLine = 0;
  std::string_view stack;
};

// {"level":..,"ts":..,"logger":..,"caller":..,"msg":..,"stacktrace":..} and a line feed.
std::string encodeJson(const Entry& entry);
// time, LEVEL, name, caller, message by tabs; the stack trace on the next lines.
std::string encodeConsole(const Entry& entry);

// Seconds since the epoch as the shortest decimal that reads back the same
// double, never with an exponent.
void appendEpochSeconds(std::string& out, std::chrono::system_clock::time_point t);
// Local time as 2006-01-02T15:04:05.000-0700, or with Z for a zero offset.
void appendLocalTime(std::string& out, std::chrono::system_clock::time_point t);
// The last two elements of `file`, ":" and the line; a path with fewer than
// two "/" whole.
void appendCaller(std::string& out, std::string_view file, unsigned line);

// 32-bit FNV-1a.
uint32_t fnv32a(std::string_view bytes);

}  // namespace orv::log::detail
