/*
 * Exercises descriptor ownership and whole writes on real descriptors. Ownership is checked by
 * asking the kernel whether a number is still open, not only by what the owner holds. Two of the
 * write tests shrink a pipe to one page so that the writer soon fills it, then compare what was
 * drained with what was sent; one writes to a non-blocking end, the other is interrupted by
 * signals while blocked.
 */
#include "pkg/platform/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "test/support/eventually.hpp"
#include "test/support/process.hpp"

namespace orv::platform {
namespace {

using testsupport::eventually;
using testsupport::threadState;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// A pipe holding at most one page.
std::pair<Fd, Fd> smallPipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  return {Fd(fds[0]), Fd(fds[1])};
}

// `size` bytes that show where a piece went missing or came twice.
std::string payload(size_t size) {
  std::string out(size, '\0');
  // 251 does not divide the page size, so a lost or repeated 4096-byte page shifts the pattern by
  // 80 and shows up in a comparison.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// `size` bytes read from `fd` in small reads.
std::string readBytes(int fd, size_t size) {
  std::string out;
  char buf[512];
  while (out.size() < size) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, size - out.size()));
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(Fd, OneOwnerAcrossMovesResetAndRelease) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd first(fds[0]), second(fds[1]);

  Fd owner(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(owner.get(), fds[0]);

  owner = std::move(second);  // closes what it held
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(owner.get(), fds[1]);

  Fd& same = owner;
  // The move releases the number before it resets, so at the reset nothing is held and the
  // descriptor is not closed.
  owner = std::move(same);
  EXPECT_TRUE(isOpen(fds[1]));
  EXPECT_EQ(owner.get(), fds[1]);

  const int copy = ::dup(fds[1]);
  owner.reset(copy);
  EXPECT_FALSE(isOpen(fds[1]));
  EXPECT_EQ(owner.get(), copy);

  const int released = owner.release();
  EXPECT_EQ(released, copy);
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(isOpen(released));
  { Fd scoped(released); }
  EXPECT_FALSE(isOpen(released));
}

TEST(Fd, CloseReportsWhatCloseSaysAndHoldsNone) {
  Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int number = fd.get();
  ASSERT_GE(number, 0);
  EXPECT_TRUE(fd.close());
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(isOpen(number));
  EXPECT_TRUE(fd.close());  // nothing held

  Fd stale(number);  // closed already
  const auto r = stale.close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error("bad file descriptor", EBADF));
  EXPECT_FALSE(stale.valid());
}

TEST(WriteAll, NonBlockingPipeGetsEveryByteThroughShortWritesAndEagain) {
  auto [in, out] = smallPipe();
  ASSERT_EQ(::fcntl(out.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string data = payload(256 * 1024);
  std::string got;
  // Asking for one byte too many makes the reader run to end of file, so a surplus byte would be
  // seen too.
  std::thread reader([&, fd = in.get()] { got = readBytes(fd, data.size() + 1); });
  const auto r = writeAll(out.get(), data);
  // Closing the writing end must come before the join, because the reader waits for end of file.
  out.reset();
  reader.join();
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(got.size(), data.size());
  // Compared as a bool so that a mismatch does not print 256 KiB.
  EXPECT_TRUE(got == data);
}

std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

TEST(WriteAll, WriteInterruptedBySignalsIsRetried) {
  struct sigaction action = {};
  struct sigaction old = {};
  action.sa_handler = countInterruption;  // no SA_RESTART: a blocked write fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  auto [in, out] = smallPipe();
  const std::string fill(4096, 'x');
  ASSERT_TRUE(writeAll(out.get(), fill));  // full: the next write blocks

  const std::string data = payload(64 * 1024);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  Result<void> r;
  // The writer closes its end when it returns, so the drain below ends.
  std::thread writer([&, fd = std::move(out)]() mutable {
    tid = ::gettid();
    r = writeAll(fd.get(), data);
    fd.reset();
    done = true;
  });
  interruptions = 0;
  int sent = 0;
  // State S is taken to mean that the writer sleeps in write on the full pipe; a signal sent
  // earlier might interrupt nothing.
  while (sent < 3 && eventually([&] { return done || (tid != 0 && threadState(tid) == 'S'); }) && !done) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    // Waits for the handler before the next signal, since a second SIGUSR1 sent while one is
    // pending would merge with it.
    if (!eventually([&] { return interruptions == sent + 1; })) break;
    ++sent;
  }
  const std::string got = readBytes(in.get(), fill.size() + data.size() + 1);
  // The join must come before r is read, as the writer thread sets it.
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(sent, 3) << "the writer was not seen blocked in write three times";
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(got.size(), fill.size() + data.size());
  EXPECT_TRUE(got == fill + data);
}

TEST(WriteAll, OtherFailureIsReturnedWithItsErrno) {
  auto [in, out] = smallPipe();
  // A pipe's reading end is open but not for writing, and write reports that as EBADF too.
  const auto r = writeAll(in.get(), "text");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error("bad file descriptor", EBADF));
}

}  // namespace
}  // namespace orv::platform
