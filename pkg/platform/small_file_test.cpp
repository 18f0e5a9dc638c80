#include "pkg/platform/small_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "test/support/eventually.hpp"
#include "test/support/scratch.hpp"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// At most the limit is read, and whether the file went on past it is told;
// the buffer grows past its first guess for a file that grows under it.
TEST(ReadSmallFile, ReadsAtMostTheLimit) {
  testsupport::ScratchDir scratch;
  const std::string path = scratch.path("file");
  const std::string big(3 << 20, 'x');
  struct Case {
    std::string content;
    size_t limit;
    std::string want;
    bool whole;
  };
  const Case cases[] = {
      {"", 10, "", true},
      {"abc", 3, "abc", true},
      {"abcd", 3, "abc", false},
      {"abcd", 0, "", false},
      {big, 1 << 20, big.substr(0, 1 << 20), false},
      {big, big.size(), big, true},
  };
  for (const auto& c : cases) {
    testsupport::writeFile(path, c.content);
    auto got = readSmallFile(path, c.limit);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->bytes.size(), c.want.size());
    EXPECT_TRUE(got->bytes == c.want) << c.content.size() << " bytes, limit " << c.limit;
    EXPECT_EQ(got->whole, c.whole) << c.content.size() << " bytes, limit " << c.limit;
  }
  auto missing = readSmallFile(scratch.path("missing"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + scratch.path("missing") + ": no such file or directory");
  EXPECT_EQ(missing.error().code(), ENOENT);
}

// A read that hangs (a mount that does not answer) holds the caller for its
// budget only; later reads fail at once without starting another, naming
// the file that hangs; once it answers, the next read is a fresh one.
TEST(FileReader, AnUnansweredReadHoldsNoCallerAndStartsNoOther) {
  // Held by the reading thread too, which may outlive the reader.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool answer = false;
    std::atomic<int> calls = 0;
    // Under the lock: the thread may end, and the gate with it, once
    // the lock is let go.
    void set(bool value) {
      std::lock_guard lock(mu);
      answer = value;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  const std::weak_ptr<Gate> alive = gate;
  auto reader = std::make_unique<FileReader>([gate](const std::string& path, size_t) -> Result<SmallFile> {
    ++gate->calls;
    if (path == "hangs") {
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->answer; });
    }
    return SmallFile{.bytes = path};
  });

  auto quick = reader->read("quick", 10, 10s);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->bytes, "quick");
  auto hung = reader->read("hangs", 10, 0s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "read hangs: no answer within 0s");
  EXPECT_EQ(hung.error().code(), ETIMEDOUT);
  // The thread takes the read up in its own time.
  ASSERT_TRUE(eventually([&] { return gate->calls == 2; }));
  for (int i = 0; i < 3; ++i) {
    auto refused = reader->read("quick", 10, 10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "read hangs: still no answer");
    EXPECT_FALSE(isResourceShortage(refused.error().code()));
  }
  EXPECT_EQ(gate->calls, 2);
  EXPECT_TRUE(reader->busy());

  gate->set(true);
  ASSERT_TRUE(eventually([&] { return !reader->busy(); }));
  auto fresh = reader->read("quick", 10, 10s);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->bytes, "quick");
  EXPECT_EQ(gate->calls, 3);

  // Gone while a read hangs, the reader leaves its thread to end once the
  // read returns.
  gate->set(false);
  ASSERT_FALSE(reader->read("hangs", 10, 0s));
  reader.reset();
  Gate& held = *gate;
  gate.reset();
  EXPECT_FALSE(alive.expired());
  held.set(true);
  EXPECT_TRUE(eventually([&] { return alive.expired(); }));
}

}  // namespace
}  // namespace orv::platform
