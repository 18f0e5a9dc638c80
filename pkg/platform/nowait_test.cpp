#include "pkg/platform/nowait.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/platform/fd.hpp"

namespace orv::platform {
namespace {

// A pipe or stream socket with little room: `in` is written, `out` read
// without waiting.
struct Channel {
  Fd in, out;
};

Channel smallPipe() {
  int p[2];
  EXPECT_EQ(0, ::pipe2(p, O_CLOEXEC));
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  return {Fd(p[1]), Fd(p[0])};
}

Channel smallSocket() {
  int s[2];
  EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s));
  const int size = 4096;
  ::setsockopt(s[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(s[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::fcntl(s[1], F_SETFL, O_NONBLOCK);
  return {Fd(s[0]), Fd(s[1])};
}

// Everything the reader has been sent so far.
std::string drain(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

// A reader that stops: nothing waits for it, texts it cannot take are lost
// whole, one cut short is finished before the next, and the writer's
// descriptor stays blocking for whoever else holds it.
TEST(WriteNoWait, AStalledReaderLosesWholeTextsAndBlocksNothing) {
  for (const auto& [name, make] :
       std::vector<std::pair<std::string, std::function<Channel()>>>{{"pipe", smallPipe}, {"socket", smallSocket}}) {
    SCOPED_TRACE(name);
    Channel c = make();
    std::string accepted;
    auto put = [&](const std::string& text) {
      const auto written = writeNoWait(c.in.get(), text);
      if (written) {
        accepted += text;
      } else {
        EXPECT_EQ(EAGAIN, written.error().code());
      }
      return written.has_value();
    };
    EXPECT_TRUE(put(std::string(20000, 'a') + "\n"));  // more than there is room for: cut short
    EXPECT_FALSE(put("lost\n"));                       // its rest does not fit yet
    // The reader takes what is there, again and again, until the rest of the
    // cut text and a new one fit.
    std::string got;
    bool more = false;
    for (int i = 0; i < 100 && !more; ++i) {
      got += drain(c.out.get());
      more = put("next " + std::to_string(i) + "\n");
    }
    EXPECT_TRUE(more);
    got += drain(c.out.get());
    EXPECT_EQ(accepted.size(), got.size());
    EXPECT_TRUE(got == accepted) << got.substr(got.size() > 100 ? got.size() - 100 : 0);
    EXPECT_EQ(std::string::npos, got.find("lost"));
    EXPECT_EQ(0, ::fcntl(c.in.get(), F_GETFL) & O_NONBLOCK);
  }
}

// A descriptor number that comes to stand for another file is written there.
TEST(WriteNoWait, FollowsTheDescriptorToItsNewFile) {
  Channel first = smallPipe();
  ASSERT_TRUE(writeNoWait(first.in.get(), "one\n"));
  EXPECT_EQ("one\n", drain(first.out.get()));
  Channel second = smallPipe();
  ASSERT_GE(::dup2(second.in.get(), first.in.get()), 0);
  ASSERT_TRUE(writeNoWait(first.in.get(), "two\n"));
  EXPECT_EQ("two\n", drain(second.out.get()));
  EXPECT_EQ("", drain(first.out.get()));

  const Fd file(::memfd_create("nowait", MFD_CLOEXEC));
  ASSERT_GE(::dup2(file.get(), first.in.get()), 0);
  ASSERT_TRUE(writeNoWait(first.in.get(), "three\n"));
  char buf[16] = {};
  EXPECT_EQ(6, ::pread(file.get(), buf, sizeof buf, 0));
  EXPECT_STREQ("three\n", buf);
}

}  // namespace
}  // namespace orv::platform
