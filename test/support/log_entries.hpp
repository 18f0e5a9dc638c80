#pragma once
// The named loggers' entries as the log package's tests read them: a root
// logger on in-memory files with a clock the test moves, a stack trace's
// frames, and the entry-writing helper program run as a process of its own
// (its path is the log tests' EMIT_ENTRY).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "pkg/log/logger.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/process.hpp"

namespace orv::testsupport {

// 2023-11-14T22:13:20.123456789Z
inline const std::chrono::system_clock::time_point kEntryTime{std::chrono::nanoseconds(1'700'000'000'123'456'789)};

// A root logger on in-memory files with a clock the test moves.
struct TestRoot {
  explicit TestRoot(const char* ginMode)
      : root(*log::buildRoot(ginMode, {out.fd(), err.fd()}, [this] { return now; })) {}
  MemFile out, err;
  std::chrono::system_clock::time_point now = kEntryTime;
  log::StructuredLogger root;
};

// A stack trace's frames as (function, "path:line") pairs.
inline std::vector<std::pair<std::string, std::string>> framesOf(const std::string& trace) {
  std::vector<std::pair<std::string, std::string>> frames;
  const auto lines = splitLines(trace);
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    EXPECT_THAT(lines[i + 1], ::testing::StartsWith("\t")) << trace;
    frames.emplace_back(lines[i], lines[i + 1].substr(1));
  }
  EXPECT_EQ(lines.size() % 2, 0u) << trace;
  return frames;
}

// "<the calling file>:<line>", as a frame in that file shows it.
inline std::string thisFileAt(unsigned line, std::source_location here = std::source_location::current()) {
  return std::string(here.file_name()) + ":" + std::to_string(line);
}

#ifdef EMIT_ENTRY
// Runs the entry-writing program with `ginMode` in its environment (unset
// when null); returns its standard output and standard error.
inline std::pair<std::string, std::string> runEmitEntry(const char* ginMode, std::string program = EMIT_ENTRY) {
  MemFile out, err;
  const int status =
      runProcess({.args = {program}, .env = environWith("GIN_MODE", ginMode), .fds = {{1, out.fd()}, {2, err.fd()}}});
  EXPECT_EQ(status, 0);
  return {out.text(), err.text()};
}
#endif

}  // namespace orv::testsupport
