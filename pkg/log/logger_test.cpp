#include "pkg/log/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace orv::log {
namespace {

using ::testing::MatchesRegex;

// Everything written to a pipe, read back once the writer is done.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  std::string drain() {
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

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
    Pipe pipe;
    StdLogger logger(pipe.writeEnd(), c.flags);
    logger.print(c.message);
    EXPECT_THAT(pipe.drain(), MatchesRegex(c.pattern)) << c.flags;
  }
}

TEST(StdLogger, SourcePositionIsTheCallingLine) {
  Pipe pipe;
  StdLogger logger(pipe.writeEnd(), kShortFile);
  const unsigned line = __LINE__ + 1;
  logger.print("here");
  EXPECT_EQ(pipe.drain(), "logger_test.cpp:" + std::to_string(line) + ": here\n");
}

TEST(StdLogger, ConcurrentLinesNeverMix) {
  Pipe pipe;
  StdLogger logger(pipe.writeEnd(), kDate | kTime | kShortFile);
  const std::string a(300, 'a'), b(300, 'b');
  // Kept under the pipe's capacity so the writers never block on a reader.
  std::thread ta([&] { for (int i = 0; i < 50; ++i) logger.print(a); });
  std::thread tb([&] { for (int i = 0; i < 50; ++i) logger.print(b); });
  ta.join();
  tb.join();
  const std::string out = pipe.drain();
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size(); ++lines) {
    size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(pos, end - pos);
    EXPECT_TRUE(line.ends_with(": " + a) || line.ends_with(": " + b)) << line;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 100u);
}

TEST(StdLogger, FatalWritesAndExitsWithStatusOne) {
  EXPECT_EXIT(Std().fatal("Unable to create logger"), ::testing::ExitedWithCode(1),
              MatchesRegex("[0-9/]{10} [0-9:]{8} Unable to create logger\n"));
}

TEST(BareLine, IsTheTextAndALineFeed) {
  ::testing::internal::CaptureStderr();
  BareLine("Failed to read process list");
  BareLine("Failed to parse ", "", " as pid");
  BareLine("Failed to parse ", "12x", " as pid");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to read process list\nFailed to parse  as pid\nFailed to parse 12x as pid\n");
}

}  // namespace
}  // namespace orv::log
