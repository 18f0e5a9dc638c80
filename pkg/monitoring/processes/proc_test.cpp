/*
 * Tests the stat parser on literal records, then the process reader over fake trees in a scratch
 * folder, and last over the real /proc. The fake trees settle which entries a listing leaves out
 * and when a lookup gives nothing rather than an error. The real-table test forks two children and
 * depends on its order of steps: each child must reach the wanted state before its assertion can
 * hold, and each is reaped afterwards.
 */
#include "pkg/monitoring/processes/proc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "test/support/eventually.hpp"
#include "test/support/fake_proc.hpp"
#include "test/support/file_kinds.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/scratch.hpp"

namespace orv::processes {
namespace {

using testsupport::eventually;
using testsupport::FakeProc;
using testsupport::statRecord;
using testsupport::writeFile;

TEST(ParseStat, Records) {
  // Gives ppid 1, pgrp 2 and session 3: three different numbers, so a parser that swapped two
  // fields would fail. The leading space parts it from the state letter.
  const std::string tail = " 1 2 3 0 -1 4194560 1245 0\n";
  struct Case {
    std::string record;
    std::optional<StatRecord> want;
  };
  // Exactly one space parts the fields, so two before the state are refused, as is a space with no
  // session after it. The session may end the record, as in "S 1 2 3", but "3x" is refused. The
  // twenty nines exceed a signed 64-bit integer, which gives nothing rather than a clamped number.
  const Case cases[] = {
      {"1234 (cefclient) S 1 1234 1234 0 -1\n", StatRecord{"cefclient", 'S', 1, 1234, 1234}},
      {statRecord(7, "Web Content", 'R'), StatRecord{"Web Content", 'R', 1, 7, 7}},
      // The name runs to the last ")": whatever it holds is the name.
      {"9 (a) b (c) d)" + std::string(" S") + tail, StatRecord{"a) b (c) d", 'S', 1, 2, 3}},
      {"9 (x) R 5 6 7) S" + tail, StatRecord{"x) R 5 6 7", 'S', 1, 2, 3}},
      {"9 (()) S" + tail, StatRecord{"()", 'S', 1, 2, 3}},
      {"9 () S" + tail, StatRecord{"", 'S', 1, 2, 3}},
      // The kernel keeps 15 bytes of a longer name.
      {"9 (cefclient_rende) S" + tail, StatRecord{"cefclient_rende", 'S', 1, 2, 3}},
      {"9 (cefclient) Z" + tail, StatRecord{"cefclient", 'Z', 1, 2, 3}},
      {"9 (cefclient) S 1 2 3", StatRecord{"cefclient", 'S', 1, 2, 3}},
      // Malformed: the name or a field up to the session is missing or wrong.
      {"", std::nullopt},
      {"9 cefclient S" + tail, std::nullopt},
      {"9 (cefclient S" + tail, std::nullopt},
      {"9 )cefclient( S" + tail, std::nullopt},
      {"9 (cefclient)", std::nullopt},
      {"9 (cefclient)\n", std::nullopt},
      {"9 (cefclient) S 1 2\n", std::nullopt},
      {"9 (cefclient) S 1 2 ", std::nullopt},
      {"9 (cefclient) SS" + tail, std::nullopt},
      {"9 (cefclient)  S" + tail, std::nullopt},
      {"9 (cefclient) S 1 x 3\n", std::nullopt},
      {"9 (cefclient) S 1 2 3x\n", std::nullopt},
      {"9 (cefclient) S 1 2 99999999999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseStat(c.record), c.want) << c.record;
  }
}

// Sorts by pid because a directory yields its entries in no promised order; without it the
// comparisons below could fail on a correct listing.
std::vector<std::pair<int64_t, std::string>> byPid(const std::vector<Process>& processes) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const Process& p : processes) out.emplace_back(p.pid, p.executable());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ProcReader, ListsEveryProcessWhoseRecordParses) {
  FakeProc proc;
  proc.add(1, "init");
  proc.add(10, "cefclient");
  proc.add(11, "Web Content");
  proc.add(12, "a) b (c) d", 'R');
  proc.add(13, "cefclient", 'Z');
  proc.addVanished("14");
  // This record stops after its pgrp, so it reads but does not parse.
  proc.add("15", "15 (cefclient) S 1 15\n");
  proc.add("self", statRecord(1, "init"));
  proc.add("1a", statRecord(1, "init"));
  // Only digits, but too large for int64_t, so it cannot be a pid even though its record is well
  // formed.
  proc.add("99999999999999999999", statRecord(1, "init"));
  writeFile(proc.root() + "/16", "not a directory");
  // Whatever else stands in a record's place is not read, nor waited for.
  const testsupport::FileKinds kinds(statRecord(20, "cefclient"));
  // Numbers from 20 up keep clear of the entries above and look like pids, so the reader does get
  // as far as their stat links. A record read through one of them would add an entry and break the
  // expected list.
  int entry = 20;
  for (const auto& kind : kinds.kinds()) {
    const std::string dir = proc.root() + "/" + std::to_string(entry++);
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(kind.path, dir + "/stat");
  }

  ProcReader reader(proc.root());
  auto listed = reader.List();
  ASSERT_TRUE(listed) << listed.error().text();
  using P = std::pair<int64_t, std::string>;
  // The zombie 13 is expected here: List reports it, and leaving out what no longer runs is up to
  // the caller, through running().
  EXPECT_THAT(byPid(*listed), ::testing::ElementsAre(P{1, "init"}, P{10, "cefclient"}, P{11, "Web Content"},
                                                     P{12, "a) b (c) d"}, P{13, "cefclient"}));
  // The reused buffers give the same listing again.
  auto again = reader.List();
  ASSERT_TRUE(again);
  EXPECT_EQ(byPid(*again), byPid(*listed));
}

TEST(ProcReader, ListFailsOnlyWithoutItsRoot) {
  FakeProc proc;
  writeFile(proc.path("file"), "");
  for (const auto& [root, reason] : {std::pair{proc.path("missing"), "no such file or directory"},
                                     std::pair{proc.path("file"), "not a directory"}}) {
    auto listed = ProcReader(root).List();
    ASSERT_FALSE(listed) << root;
    EXPECT_EQ(listed.error().text(), "open " + root + ": " + reason);
  }
}

TEST(ProcReader, FindsByPid) {
  FakeProc proc;
  proc.add(10, "ssh");
  proc.add(13, "ssh", 'Z');
  proc.addVanished("14");
  proc.add("15", "15 (ssh) S\n");
  ProcReader reader(proc.root());

  // Folds the three layers of Find's answer (error, nothing, process) and the process's state into
  // one value, so that a table can hold them.
  enum Outcome { kRunning, kZombie, kNone, kError };
  const std::pair<int64_t, Outcome> cases[] = {
      {10, kRunning}, {13, kZombie}, {14, kError},       {15, kError},       {999, kNone},
      {0, kNone},     {-10, kNone},  {INT64_MAX, kNone}, {INT64_MIN, kNone},
  };
  for (const auto& [pid, want] : cases) {
    auto found = reader.Find(pid);
    // The order matters: the result must be known to hold a value before *found is read, and the
    // optional to be filled before running() is called.
    Outcome got = !found ? kError : !*found ? kNone : (*found)->running() ? kRunning : kZombie;
    EXPECT_EQ(got, want) << pid;
    if (found && *found) {
      EXPECT_EQ((*found)->pid, pid);
    }
  }
  // A root that is missing is an error, unlike a pid missing under a root that exists (999 above).
  EXPECT_FALSE(ProcReader(proc.path("missing")).Find(10));
}

TEST(ProcReader, ReadsTheRealProcessTable) {
  ProcReader reader;
  std::string comm;
  // getline drops the line feed that ends comm, which the name in the stat record does not have.
  std::getline(std::ifstream("/proc/self/comm"), comm);
  auto self = reader.Find(::getpid());
  ASSERT_TRUE(self && *self);
  EXPECT_EQ((*self)->executable(), comm);
  EXPECT_TRUE((*self)->running());

  // A child whose name holds ")" and "(" and is cut to 15 bytes by the
  // kernel, found by the listing.
  int ready[2];
  // The child writes one byte once it has renamed itself. The parent's read below blocks until
  // then, so the listing cannot catch the child under its old name.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t named = ::fork();
  if (named == 0) {
    ::prctl(PR_SET_NAME, "a) b (c) d-player", 0, 0, 0);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Taken while the child is still alive in pause(). The result is asserted only after the child
  // is killed and reaped, since a failing ASSERT leaves the test at once.
  auto listed = reader.List();
  ::kill(named, SIGKILL);
  ::waitpid(named, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(listed);
  auto it = std::find_if(listed->begin(), listed->end(), [&](const Process& p) { return p.pid == named; });
  ASSERT_NE(it, listed->end());
  // The name set above has 17 bytes; the kernel keeps the first 15, which drops "er".
  EXPECT_EQ(it->executable(), "a) b (c) d-play");
  EXPECT_TRUE(it->running());

  // A child that has ended but is not reaped yet is a zombie, not running;
  // once reaped it is gone.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Polled, since fork may return before the child has exited. The zombie state then lasts until
  // the waitpid below, so the poll cannot miss it.
  EXPECT_TRUE(eventually([&] {
    auto p = reader.Find(child);
    return p && *p && !(*p)->running();
  }));
  ::waitpid(child, nullptr, 0);
  auto gone = reader.Find(child);
  // A reaped process must give a successful, empty answer, not an error.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace orv::processes
