#include "pkg/log/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "test/support/log_capture.hpp"

namespace orv::log {
namespace {

using ::testing::MatchesRegex;
using testsupport::MemFile;

TEST(StdLogger, HeaderFollowsTheFlags) {
  const struct {
    int flags;
    const char* message;
    const char* pattern;
  } cases[] = {
      {kDate | kTime, "hello", "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} hello\n"},
      {kDate | kTime | kShortFile, "hello",
       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} logger_test\\.cpp:[0-9]+: hello\n"},
      {kDate | kTime, "ends with newline\n", "[0-9/]{10} [0-9:]{8} ends with newline\n"},
      {kDate | kTime, "", "[0-9/]{10} [0-9:]{8} \n"},
      {0, "bare", "bare\n"},
      {kShortFile, "50% %v", "logger_test\\.cpp:[0-9]+: 50% %v\n"},
  };
  for (const auto& c : cases) {
    MemFile out;
    StdLogger logger(out.fd(), c.flags);
    logger.print(c.message);
    EXPECT_THAT(out.text(), MatchesRegex(c.pattern)) << c.flags;
  }
}

TEST(StdLogger, SourcePositionIsTheCallingLine) {
  MemFile out;
  StdLogger logger(out.fd(), kShortFile);
  const unsigned line = __LINE__ + 1;
  logger.print("here");
  EXPECT_EQ(out.text(), "logger_test.cpp:" + std::to_string(line) + ": here\n");
}

TEST(StdLogger, ConcurrentLinesNeverMix) {
  MemFile file;
  StdLogger logger(file.fd(), kDate | kTime | kShortFile);
  const std::string a(300, 'a'), b(300, 'b');
  std::thread ta([&] { for (int i = 0; i < 50; ++i) logger.print(a); });
  std::thread tb([&] { for (int i = 0; i < 50; ++i) logger.print(b); });
  ta.join();
  tb.join();
  const auto lines = file.lines();
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.ends_with(": " + a) || line.ends_with(": " + b)) << line;
  }
  EXPECT_EQ(lines.size(), 100u);
  EXPECT_TRUE(file.text().ends_with("\n"));
}

TEST(StdLogger, FatalWritesAndExitsWithStatusOne) {
  EXPECT_EXIT(Std().fatal("Unable to create logger"), ::testing::ExitedWithCode(1),
              MatchesRegex("[0-9/]{10} [0-9:]{8} Unable to create logger\n"));
}

TEST(BareLine, IsTheTextAndALineFeed) {
  MemFile out;
  BareLine(out.fd(), "Failed to read process list");
  BareLine(out.fd(), "Failed to parse ", "", " as pid");
  BareLine(out.fd(), "Failed to parse ", "12x", " as pid");
  EXPECT_EQ(out.text(), "Failed to read process list\nFailed to parse  as pid\nFailed to parse 12x as pid\n");
}

}  // namespace
}  // namespace orv::log
