/*
 * Checks the plain line loggers: the header under different flags, the calling line as source
 * position, one write per line, the exit after a fatal line, and how they and a named logger
 * behave on a full pipe. Where the text matters, output goes to a memory file and is compared
 * whole. Where the number of writes matters, it goes to a record socket. The stall test fills a
 * real pipe before draining it.
 */
#include "pkg/log/logger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "test/support/log_capture.hpp"

namespace orv::log {
namespace {

using ::testing::MatchesRegex;
using testsupport::MemFile;
using testsupport::RecordSocket;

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
    // The pattern has to match the whole text, so a second line feed after the message that
    // already ends in one would fail the case.
    EXPECT_THAT(out.text(), MatchesRegex(c.pattern)) << c.flags;
  }
}

TEST(StdLogger, SourcePositionIsTheCallingLine) {
  MemFile out;
  StdLogger logger(out.fd(), kShortFile);
  // The print call has to stay directly below this line, or the expected number is off.
  const unsigned line = __LINE__ + 1;
  logger.print("here");
  EXPECT_EQ(out.text(), "logger_test.cpp:" + std::to_string(line) + ": here\n");
}

// Each line is one write, so lines of several threads never mix: on a
// record socket a line in two writes would arrive as two records.
TEST(StdLogger, EachLineIsOneWriteAndLinesNeverMix) {
  RecordSocket out;
  StdLogger logger(out.fd(), kDate | kTime | kShortFile);
  logger.print("alone");
  const auto alone = out.records();
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_THAT(alone[0], MatchesRegex("[0-9/]{10} [0-9:]{8} logger_test\\.cpp:[0-9]+: alone\n"));

  const std::string a(300, 'a'), b(300, 'b');
  auto run = [&](const std::string& message) {
    for (int i = 0; i < 40; ++i) logger.print(message);
  };
  std::thread ta(run, a), tb(run, b);
  ta.join();
  tb.join();
  const auto records = out.records();
  EXPECT_EQ(records.size(), 80u);
  for (const std::string& record : records) {
    EXPECT_TRUE(record.ends_with(": " + a + "\n") || record.ends_with(": " + b + "\n")) << record;
  }
}

TEST(StdLogger, FatalWritesAndExitsWithStatusOne) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program, and
  // matches the child's stderr.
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

// A log pipe that nobody reads: no channel waits for it. Lines are lost
// whole; those that went out are whole, the rest of one cut short coming
// before the next; and the pipe stays blocking for whoever else holds it.
TEST(Channels, AStalledPipeLosesLinesAndBlocksNoCaller) {
  int p[2];
  ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
  const platform::Fd in(p[1]), out(p[0]);
  ::fcntl(in.get(), F_SETPIPE_SZ, 4096);
  StdLogger std(in.get(), 0);
  const Logger named(*buildRoot("release", {in.get(), in.get()}));
  const std::string text(100, 'x');
  // 300 lines of over 100 bytes come to more than 30,000 bytes, far beyond the 4096 asked for the
  // pipe.
  for (int i = 0; i < 100; ++i) {
    std.print("std " + text);
    BareLine(in.get(), "bare ", text, "");
    named.Error("named " + text);
  }
  EXPECT_EQ(0, ::fcntl(in.get(), F_GETFL) & O_NONBLOCK);

  ::fcntl(out.get(), F_SETFL, O_NONBLOCK);
  // The write end is still open, so a blocking read would wait forever on the empty pipe; the
  // non-blocking read returns -1 there and ends the loop.
  auto drain = [&out] {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  };
  std::string got = drain();
  // The first drain made room, so this line gets through, after the rest of any line cut short;
  // joining both reads makes that line whole again for the check below.
  std.print("end");
  got += drain();
  EXPECT_TRUE(got.ends_with("end\n"));
  const auto lines = testsupport::splitLines(got);
  EXPECT_LT(lines.size(), 300u);
  for (const std::string& line : lines) {
    // Write error reports may appear too, because the named logger has this pipe as both of its
    // outputs.
    const bool whole = line == "std " + text || line == "bare " + text || line == "end" ||
                       (line.starts_with("{\"level\":\"error\"") && line.ends_with("}") &&
                        line.find("\"msg\":\"named " + text + "\"") != std::string::npos) ||
                       line.ends_with(" write error: resource temporarily unavailable");
    EXPECT_TRUE(whole) << line;
  }
}

}  // namespace
}  // namespace orv::log
