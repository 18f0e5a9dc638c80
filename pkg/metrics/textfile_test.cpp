#include "pkg/metrics/textfile.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/metrics/exposition.hpp"
#include "test/support/scratch.hpp"

namespace orv::metrics {
namespace {

namespace fs = std::filesystem;

class StaticGatherer final : public Gatherer {
 public:
  explicit StaticGatherer(Gathered g) : g_(std::move(g)) {}
  Gathered Gather() const override { return g_; }

 private:
  Gathered g_;
};

const std::vector<MetricFamily> kThree = {
    {"vaz_cefclient_processes", "The number of cefclient processes running on this player", 2},
    {"vaz_ssh_tunnel_status", "The status of the VAZ SSH tunnel", 1},
    {"vaz_stuck_on_colour", "The number of times dmp is stuck on a colour", 0},
};

class TextfileTest : public ::testing::Test {
 protected:
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    return names;
  }
  static std::string slurp(const std::string& path) { return testsupport::readFile(path); }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  testsupport::ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
  StaticGatherer three_{Gathered{kThree, std::nullopt}};
};

TEST_F(TextfileTest, ReplacesWithMode0644WhateverTheUmaskAndOldMode) {
  const std::string target = dir_ + "/orv.prom";
  {
    std::ofstream old(target);
    old << "old content that is longer than the new one";
  }
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const mode_t old = ::umask(077);
  auto r = WriteToTextfile(target, three_);
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(slurp(target), Encode(Format::kText, kThree));
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(entries(), std::set<std::string>{"orv.prom"});
}

TEST_F(TextfileTest, EmptyRegistryGivesEmptyFile) {
  const std::string target = dir_ + "/orv.prom";
  ASSERT_TRUE(WriteToTextfile(target, StaticGatherer({})).has_value());
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(TextfileTest, TemporaryNameRule) {
  // Each case: target's last element, the name the temporary file gets for
  // N = 42 (seen by making that name a directory so the rename step fails).
  const struct {
    std::string base;
    std::string temp;
  } cases[] = {
      {"orv.prom", "orv.prom42"},
      {"a*b.prom", "a42b.prom"},
      {"x*y*z", "x*y42z"},
  };
  for (const auto& c : cases) {
    const std::string target = dir_ + "/" + c.base;
    fs::create_directory(target);
    auto r = WriteToTextfile(target, three_, [] { return 42u; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "rename " + dir_ + "/" + c.temp + " " + target + ": file exists");
    fs::remove(target);
    EXPECT_TRUE(entries().empty());
  }
}

// Only regular files under the writer's own temporary names for the target
// are an earlier run's leftovers; everything else in the directory stays,
// a directory or a link under such a name included.
TEST_F(TextfileTest, RemovesOnlyTheWritersLeftovers) {
  const struct {
    const char* target;  // the last element
    std::vector<std::string> removed;
    std::vector<std::string> kept;
    std::string directory, link;  // under temporary names, kept
  } cases[] = {
      {"orv.prom",
       {"orv.prom0", "orv.prom42", "orv.prom4294967295"},
       {"orv.prom", "orv.prom4294967296", "orv.prom042", "orv.prom+42", "orv.prom-1", "orv.prom42x", "orv.prom.42",
        "orv.prom 42", "xorv.prom42", "other.prom42"},
       "orv.prom7",
       "orv.prom8"},
      {"a*b.prom", {"a7b.prom"}, {"a*b.prom7", "ab.prom", "a7b.prom7", "a07b.prom"}, "a8b.prom", "a9b.prom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    for (const auto& name : c.removed) testsupport::writeFile(dir_ + "/" + name, "left");
    for (const auto& name : c.kept) testsupport::writeFile(dir_ + "/" + name, "kept");
    fs::create_directory(dir_ + "/" + c.directory);
    fs::create_symlink(dir_ + "/" + c.kept.front(), dir_ + "/" + c.link);
    EXPECT_EQ(RemoveStaleTemporaryFiles(dir_ + "/" + c.target), c.removed.size());
    std::set<std::string> want(c.kept.begin(), c.kept.end());
    want.insert({c.directory, c.link});
    EXPECT_EQ(entries(), want);
    for (const auto& name : entries()) fs::remove_all(dir_ + "/" + name);
  }
  EXPECT_EQ(RemoveStaleTemporaryFiles(dir_ + "/missing/orv.prom"), 0u);
}

TEST_F(TextfileTest, RetriesTakenNamesThenGivesUp) {
  const std::string target = dir_ + "/orv.prom";
  std::ofstream(dir_ + "/orv.prom7").put('x');
  uint32_t draws = 0;
  auto r = WriteToTextfile(target, three_, [&] { return draws++ == 0 ? 7u : 8u; });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(draws, 2u);

  draws = 0;
  r = WriteToTextfile(dir_ + "/a*.prom", three_, [&] {
    ++draws;
    return 7u;
  });
  std::ofstream(dir_ + "/a7.prom").put('x');
  r = WriteToTextfile(dir_ + "/a*.prom", three_, [&] {
    ++draws;
    return 7u;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "createtemp " + dir_ + "/a*.prom: file already exists");
  EXPECT_EQ(draws, 1u + 10000u);
}

TEST_F(TextfileTest, FailuresLeaveNothingBehind) {
  StaticGatherer failing(Gathered{kThree, Error("2 error(s) occurred:\n* a\n* b")});
  const struct {
    std::string target;
    const Gatherer* gatherer;
    std::string errorPrefix;
    std::string errorSuffix;
  } cases[] = {
      {dir_ + "/missing/orv.prom", &three_, "open " + dir_ + "/missing/orv.prom", ": no such file or directory"},
      {dir_ + "/orv.prom", &failing, "2 error(s) occurred:", "* b"},
  };
  for (const auto& c : cases) {
    auto r = WriteToTextfile(c.target, *c.gatherer);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(c.errorPrefix)) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with(c.errorSuffix)) << r.error().text();
    EXPECT_TRUE(entries().empty());
  }
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(TextfileTest, UnwritableDirectoryFailsAtOpen) {
  // Root may write anywhere: the write runs in a child that, as root, first
  // becomes nobody, to whom the directory (0500, this process's) is closed.
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  const std::string target = dir_ + "/orv.prom";
  auto child = [&] {
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) std::_Exit(2);
    auto r = WriteToTextfile(target, three_, [] { return 5u; });
    std::_Exit(!r && r.error().text() == "open " + target + "5: permission denied" ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  ::chmod(dir_.c_str(), 0700);
  EXPECT_TRUE(entries().empty());
}

TEST_F(TextfileTest, WriteFailureIsReportedAndCleanedUp) {
  // A file-size limit makes write(2) fail with EFBIG; done in a child so the
  // limit does not outlive the case.
  const std::string target = dir_ + "/orv.prom";
  auto child = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = 10;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = WriteToTextfile(target, three_, [] { return 5u; });
    const bool ok = !r && r.error().text() == "write " + target + "5: file too large" && entries().empty();
    // The limit also cuts the death test's captured stderr short, so the
    // verdict travels in the exit status.
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TextfileTest, ReaderNeverSeesAPartialFile) {
  const std::string target = dir_ + "/orv.prom";
  std::vector<MetricFamily> big;
  for (int i = 0; i < 2000; ++i) big.push_back({"metric_" + std::to_string(i), std::string(50, 'h'), i * 1.5});
  StaticGatherer gatherer(Gathered{big, std::nullopt});
  const std::string want = Encode(Format::kText, big);
  ASSERT_TRUE(WriteToTextfile(target, gatherer).has_value());

  // The writer only records; the checks run here, so a failure on either
  // side ends the loop and the thread is always joined.
  std::atomic<bool> done{false}, writeFailed{false};
  std::jthread writer([&] {
    for (int i = 0; i < 200 && !writeFailed; ++i) writeFailed = !WriteToTextfile(target, gatherer).has_value();
    done = true;
  });
  int reads = 0;
  while (!done && !HasFailure()) {
    EXPECT_EQ(slurp(target), want);
    ++reads;
  }
  writer.join();
  EXPECT_FALSE(writeFailed);
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace orv::metrics
