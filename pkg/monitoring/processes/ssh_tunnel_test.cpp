#include "pkg/monitoring/processes/ssh_tunnel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "test/support/descriptors.hpp"
#include "test/support/eventually.hpp"
#include "test/support/fake_proc.hpp"
#include "test/support/file_kinds.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/scratch.hpp"

namespace orv::processes {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeProc;
using testsupport::statRecord;
using testsupport::writeFile;

constexpr double kUntouched = 0.5;
const std::string kNoProcess = "SSH Tunnel pid found, but no process with that pid\n";
const std::string kNoFile = "Failed to open SSH pidfile\n";

std::string parseFailure(std::string_view text) { return "Failed to parse " + std::string(text) + " as pid\n"; }

// One tick over a pid file, with 100 a running process, 200 a zombie and
// 300 no process at all.
class CheckSSHTunnel : public ::testing::Test {
 protected:
  CheckSSHTunnel() : pidFile_(proc_.path("tunnel.pid")) {
    proc_.add(100, "ssh");
    proc_.add(200, "ssh", 'Z');
    m_ = setupSSH(registry_);
  }

  // A checker of the pid file `pidFile`, its bare lines to log_.
  TunnelChecker checker(const std::string& pidFile, TunnelOptions options = {}) {
    options.pidFile = pidFile;
    options.procRoot = proc_.root();
    options.logFd = log_.fd();
    return TunnelChecker(options);
  }

  // The gauge and the bare lines after one tick of `c` over the file as it
  // is (by default a checker of pidFile_ kept from tick to tick).
  std::pair<double, std::string> tick(TunnelChecker* c = nullptr, bool untouched = true) {
    if (c == nullptr) {
      if (!checker_) checker_.emplace(checker(pidFile_));
      c = &*checker_;
    }
    if (untouched) m_.TunnelStatus->Set(kUntouched);
    const size_t before = log_.text().size();
    c->check(m_);
    return {m_.TunnelStatus->Value(), log_.text().substr(before)};
  }

  FakeProc proc_;
  std::string pidFile_;
  metrics::Registry registry_;
  monitorSSHTunnelMetrics m_;
  testsupport::MemFile log_;
  std::optional<TunnelChecker> checker_;
};

TEST_F(CheckSSHTunnel, PidFileLines) {
  const std::string longLine(kMaxPidLine, '1');  // too long with its line feed
  const std::string longestLine = std::string(kMaxPidLine - 4, ' ') + "100";
  struct Case {
    std::string content;
    double gauge;
    std::string lines;
  };
  const Case cases[] = {
      {"  100  \n", 1, ""},
      {"\t100\v\f\r\n", 1, ""},
      {"100", 1, ""},
      {"100\r\n", 1, ""},
      {"+100\n", 1, ""},
      {"0100\n", 1, ""},
      {"100\n\n", 0, parseFailure("")},
      {"100\n \t \n", 0, parseFailure("")},
      {"", kUntouched, ""},
      {"300\n100\n", 1, kNoProcess},
      {"100\n300\n", 0, kNoProcess},
      {"200\n", 0, kNoProcess},
      {"0\n", 0, kNoProcess},
      {"-100\n", 0, kNoProcess},
      {"9223372036854775807\n", 0, kNoProcess},
      {"-9223372036854775808\n", 0, kNoProcess},
      {"9223372036854775808\n", 0, parseFailure("9223372036854775808")},
      {"-9223372036854775809\n", 0, parseFailure("-9223372036854775809")},
      {"99999999999999999999999\n", 0, parseFailure("99999999999999999999999")},
      {" 12x \n", 0, parseFailure("12x")},
      {"1 00\n", 0, parseFailure("1 00")},
      {"+-1\n+\n-\n0x10\n", 0,
       parseFailure("+-1") + parseFailure("+") + parseFailure("-") +
           "SSH pidfile: 1 more line failed this tick (not logged)\n"},
      {"abc\n100\n", 1, parseFailure("abc")},
      {"100\n\r\r\n", 0, parseFailure("")},
      // A line over 64 KiB with its line feed ends the tick; the lines
      // before it have set the gauge.
      {longLine + "\n100\n", kUntouched, ""},
      {"300\n" + longLine + "\n100\n", 0, kNoProcess},
      {"100\n" + longLine + "1", 1, ""},
      {longestLine + "\n", 1, ""},
      {"300\n" + longestLine, 1, kNoProcess},
  };
  for (const auto& c : cases) {
    writeFile(pidFile_, c.content);
    const auto [gauge, lines] = tick();
    const std::string shown = c.content.size() > 40 ? c.content.substr(0, 40) + "..." : c.content;
    EXPECT_EQ(gauge, c.gauge) << "[" << shown << "]";
    EXPECT_EQ(lines, c.lines) << "[" << shown << "]";
  }
}

TEST_F(CheckSSHTunnel, MissingPidFileGivesZero) { EXPECT_EQ(tick(), std::pair(0.0, kNoFile)); }

// Whatever stands in the pid file's place is refused unread (the FIFO and
// the terminal hold live pids) and counts as a missing file, with a line
// that names it; the tick never waits, nor does the terminal become the
// agent's. A regular file, also behind a symbolic link, is read again at
// the next tick.
TEST_F(CheckSSHTunnel, WhatStandsInThePidFilesPlace) {
  const testsupport::FileKinds kinds("100\n");
  writeFile(pidFile_, "100\n");
  const std::string link = proc_.path("link.pid");
  ASSERT_EQ(::symlink(pidFile_.c_str(), link.c_str()), 0);
  for (const auto& kind : kinds.kinds()) {
    SCOPED_TRACE(kind.name);
    TunnelChecker c = checker(kind.path);
    EXPECT_EQ(tick(&c), std::pair(0.0, kNoFile + "SSH pidfile not read: " + kind.path + " is " + kind.found +
                                           ", not a regular file\n"));
    EXPECT_EQ(tick(&c).first, 0);
    EXPECT_FALSE(testsupport::takesControllingTerminal([&] {
      TunnelChecker inChild = checker(kind.path);
      inChild.check(m_);
    }));
  }
  for (const std::string& path : {pidFile_, link}) {
    TunnelChecker c = checker(path);
    EXPECT_EQ(tick(&c), std::pair(1.0, std::string())) << path;
  }
  // The same checker, the file fixed between two ticks.
  ASSERT_EQ(::unlink(pidFile_.c_str()), 0);
  ASSERT_EQ(::mkdir(pidFile_.c_str(), 0755), 0);
  EXPECT_EQ(tick().first, 0);
  ASSERT_EQ(::rmdir(pidFile_.c_str()), 0);
  writeFile(pidFile_, "100\n");
  EXPECT_EQ(tick(), std::pair(1.0, std::string()));
}

// A tick reads at most 1 MiB and 1000 lines of the pid file and logs the
// failures of its first three failing lines, then how many more failed: a
// few lines, whatever the file holds.
TEST_F(CheckSSHTunnel, EachTickIsBounded) {
  const std::string tooLarge = "SSH pidfile is larger than 1 MiB: the lines after its first 1 MiB are not read\n";
  const std::string tooLong = "SSH pidfile holds more than 1000 lines: the lines after its first 1000 are not read\n";
  auto more = [](int n) {
    return "SSH pidfile: " + std::to_string(n) + (n == 1 ? " more line" : " more lines") +
           " failed this tick (not logged)\n";
  };
  auto repeated = [](std::string_view line, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += line;
    return out;
  };
  // 2 KiB lines: 512 of them make 1 MiB.
  const std::string live2k = std::string(2044, ' ') + "100\n";
  struct Case {
    const char* name;
    std::string content;
    double gauge;
    std::string lines;
  };
  const Case cases[] = {
      {"4 MiB of empty lines", std::string(4 << 20, '\n'), 0,
       parseFailure("") + parseFailure("") + parseFailure("") + more(997) + tooLong},
      {"live pids past 1000 lines", repeated("100\n", 2 << 20), 1, tooLong},
      {"a dead pid, then live ones", "300\n" + repeated("100\n", 8000), 1, kNoProcess + tooLong},
      {"1000 lines", repeated("100\n", 4000), 1, ""},
      {"dead pids", repeated("300\n", 400), 0, kNoProcess + kNoProcess + kNoProcess + more(97)},
      {"four bad lines", "a\nb\nc\nd\n", 0, parseFailure("a") + parseFailure("b") + parseFailure("c") + more(1)},
      {"three bad lines", "a\nb\nc\n100\n", 1, parseFailure("a") + parseFailure("b") + parseFailure("c")},
      {"long live lines past 1 MiB", repeated(live2k, 2 << 20), 1, tooLarge},
      // Cut at 1 MiB within a line: that line is not read.
      {"a dead pid cut at 1 MiB", repeated(live2k, 511 * live2k.size()) + std::string(2044, ' ') + "3000\n", 1,
       tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(pidFile_, c.content);
    EXPECT_EQ(tick(), std::pair(c.gauge, c.lines));
  }
}

// A read of the pid file that does not answer (a mount that does not)
// ends the tick after its budget as a missing file does, saying so; while
// it hangs, the ticks after it end at once, starting no other read.
TEST_F(CheckSSHTunnel, AReadWithoutAnswerEndsTheTick) {
  // Held by the reading thread too, which may outlive the test.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool answer = false;
    std::atomic<int> reads = 0;
  };
  auto gate = std::make_shared<Gate>();
  TunnelChecker c = checker(pidFile_, {.readBudget = 0s, .readFile = [gate](const std::string&, size_t) {
                                         ++gate->reads;
                                         std::unique_lock lock(gate->mu);
                                         gate->cv.wait(lock, [&] { return gate->answer; });
                                         return platform::Result<platform::SmallFile>(platform::SmallFile{"100\n"});
                                       }});
  m_.TunnelStatus->Set(1);
  EXPECT_EQ(tick(&c, false),
            std::pair(0.0, kNoFile + "SSH pidfile not read: read " + pidFile_ + ": no answer within 0s\n"));
  m_.TunnelStatus->Set(1);
  EXPECT_EQ(tick(&c, false),
            std::pair(0.0, kNoFile + "SSH pidfile not read: read " + pidFile_ + ": still no answer\n"));
  EXPECT_TRUE(testsupport::eventually([&] { return gate->reads == 1; }));
  EXPECT_EQ(tick(&c, false).second, kNoFile + "SSH pidfile not read: read " + pidFile_ + ": still no answer\n");
  EXPECT_EQ(gate->reads, 1);
  {
    std::lock_guard lock(gate->mu);
    gate->answer = true;
  }
  gate->cv.notify_all();
  // Once it has answered, the next tick reads afresh.
  EXPECT_TRUE(testsupport::eventually([&] {
    (void)tick(&c);
    return gate->reads >= 2;
  }));
}

// Out of descriptors (a flood of connections), the agent cannot look, and
// that is no fault of the tunnel: the gauge keeps its value and the log
// gets one line while it lasts, again at the next shortage.
TEST_F(CheckSSHTunnel, TheAgentsOwnShortageKeepsTheGauge) {
  writeFile(pidFile_, "100\n");
  auto shortage = [&](const std::string& cause) {
    return "SSH tunnel not checked, the agent itself is short of resources (the gauge keeps its value): " + cause +
           ": too many open files\n";
  };
  for (const int free : {0, 1}) {
    SCOPED_TRACE(free);
    // With one descriptor free, the pid file reads and the lookup fails.
    const std::string cause = free == 0 ? "open " + pidFile_ : "open " + proc_.root() + "/100/stat";
    std::pair<double, std::string> first, second;
    {
      testsupport::DescriptorsTaken taken(free);
      first = tick();
      second = tick();
    }
    EXPECT_EQ(first, std::pair(kUntouched, shortage(cause)));
    EXPECT_EQ(second, std::pair(kUntouched, std::string()));
    EXPECT_EQ(tick(), std::pair(1.0, std::string()));
  }
}

TEST(CheckSSHTunnelOnProc, ProcessLooksUpUnderProc) {
  // Without a fixture: this very process is alive under the real /proc.
  testsupport::ScratchDir scratch;
  const std::string pidFile = scratch.path("tunnel.pid");
  writeFile(pidFile, std::to_string(::getpid()) + "\n");
  metrics::Registry registry;
  auto m = setupSSH(registry);
  TunnelChecker({.pidFile = pidFile}).check(m);
  EXPECT_EQ(m.TunnelStatus->Value(), 1);
}

}  // namespace
}  // namespace orv::processes
