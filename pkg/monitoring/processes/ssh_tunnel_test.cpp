#include "pkg/monitoring/processes/ssh_tunnel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test/support/fake_proc.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/scratch.hpp"

namespace orv::processes {
namespace {

using testsupport::FakeProc;
using testsupport::statRecord;
using testsupport::writeFile;

constexpr double kUntouched = 0.5;
const std::string kNoProcess = "SSH Tunnel pid found, but no process with that pid\n";

std::string parseFailure(std::string_view text) { return "Failed to parse " + std::string(text) + " as pid\n"; }

// One tick over a pid file, with 100 a running process, 200 a zombie and
// 300 no process at all.
class CheckSSHTunnel : public ::testing::Test {
 protected:
  CheckSSHTunnel() : reader_(proc_.root()), pidFile_(proc_.path("tunnel.pid")) {
    proc_.add(100, "ssh");
    proc_.add(200, "ssh", 'Z');
    m_ = setupSSH(registry_);
  }

  // The gauge and the bare lines after one tick over the file as it is.
  std::pair<double, std::string> tick() {
    m_.TunnelStatus->Set(kUntouched);
    testsupport::MemFile log;
    checkSSHTunnel(m_, pidFile_, reader_, log.fd());
    return {m_.TunnelStatus->Value(), log.text()};
  }

  FakeProc proc_;
  ProcReader reader_;
  std::string pidFile_;
  metrics::Registry registry_;
  monitorSSHTunnelMetrics m_;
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
      {"+-1\n+\n-\n0x10\n", 0, parseFailure("+-1") + parseFailure("+") + parseFailure("-") + parseFailure("0x10")},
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

TEST_F(CheckSSHTunnel, MissingPidFileGivesZero) {
  const auto [gauge, lines] = tick();
  EXPECT_EQ(gauge, 0);
  EXPECT_EQ(lines, "Failed to open SSH pidfile\n");
}

TEST_F(CheckSSHTunnel, PidFileThatCannotBeReadLeavesTheGauge) {
  // A folder opens but does not read; a FIFO without a writer must not
  // block the tick.
  ASSERT_EQ(::mkdir(pidFile_.c_str(), 0755), 0);
  EXPECT_EQ(tick(), std::pair(kUntouched, std::string()));
  ASSERT_EQ(::rmdir(pidFile_.c_str()), 0);
  ASSERT_EQ(::mkfifo(pidFile_.c_str(), 0644), 0);
  EXPECT_EQ(tick(), std::pair(kUntouched, std::string()));
}

TEST(CheckSSHTunnelOnProc, ProcessLooksUpUnderProc) {
  // Without a fixture: this very process is alive under the real /proc.
  testsupport::ScratchDir scratch;
  const std::string pidFile = scratch.path("tunnel.pid");
  writeFile(pidFile, std::to_string(::getpid()) + "\n");
  metrics::Registry registry;
  auto m = setupSSH(registry);
  ProcReader reader;
  checkSSHTunnel(m, pidFile, reader);
  EXPECT_EQ(m.TunnelStatus->Value(), 1);
}

}  // namespace
}  // namespace orv::processes
