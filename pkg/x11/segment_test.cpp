/*
 * Checks how the huge-page setting is read, which leftover segments a clean-up removes, and who
 * owns a live capture's segment. The clean-up test makes one removable segment and others that
 * differ from it in one property each, runs the removal once, then looks up every id. The
 * ownership test captures on one thread while another polls the system's segment list. Both work
 * on real System V segments, and the cases that need another user run only as root.
 */
#include "pkg/x11/segment.hpp"

#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/x11/x11shm.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/xvfb.hpp"

namespace orv::x11 {
namespace {

using namespace std::chrono_literals;
using testsupport::allPixels;
using testsupport::LogCapture;
using testsupport::ownSegments;
using testsupport::XvfbServer;

TEST(ShmemHugePagesOffered, OnlyWhereAMappingMayAskForThem) {
  // The bracketed word decides: a bare "advise", an unclosed "[advise" and an empty setting all
  // give false.
  const struct {
    const char* setting;
    bool want;
  } cases[] = {
      {"always within_size advise [never] deny force\n", false},
      {"always within_size [advise] never deny force\n", true},
      {"[always] within_size advise never deny force", true},
      {"always [within_size] advise never deny force", true},
      {"always within_size advise never deny [force]", true},
      {"always within_size advise never [deny] force", false},
      {"", false},
      {"advise", false},
      {"[advise", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shmemHugePagesOffered(c.setting), c.want) << c.setting;
}

// A segment made by a child process that is gone once this returns: key
// `key`, mode `mode`, made as `uid` when given; -1 when it failed.
int segmentOfGoneProcess(key_t key, unsigned mode, std::optional<uid_t> uid = std::nullopt) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid && ::setresuid(*uid, *uid, *uid) != 0) ::_exit(1);
    // IPC_EXCL makes a key already in use fail with -1, which travels through the pipe like any
    // id.
    const int id = ::shmget(key, 4096, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
    (void)!::write(fds[1], &id, sizeof id);
    ::_exit(0);
  }
  ::close(fds[1]);
  int id = -1;
  // With the parent's write end closed, a child that exits without writing ends this read at 0
  // bytes, giving -1 instead of blocking.
  if (::read(fds[0], &id, sizeof id) != sizeof id) id = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  // The child has been reaped by now; before that its pid would still exist as a zombie.
  return id;
}

// Only the capture segments that an earlier run left unmarked and
// unattached go; every other segment stays, however alike.
TEST(RemoveStaleSegments, RemovesOnlyWhatAnEarlierRunLeft) {
  struct Case {
    const char* name;
    int id;
    bool wantRemoved;
  };
  std::vector<Case> cases = {
      {"a capture's, its maker gone", segmentOfGoneProcess(IPC_PRIVATE, kCaptureSegmentMode), true},
      {"another mode", segmentOfGoneProcess(IPC_PRIVATE, 0600), false},
      {"a key of its own",
       segmentOfGoneProcess(static_cast<key_t>(0x0a5e0000 + ::getpid() % 0xffff), kCaptureSegmentMode), false},
      {"its maker alive", ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | kCaptureSegmentMode), false},
  };
  // Its maker is gone too, so only the attachment below sets it apart from the removable one.
  const int attached = segmentOfGoneProcess(IPC_PRIVATE, kCaptureSegmentMode);
  void* const at = ::shmat(attached, nullptr, SHM_RDONLY);
  ASSERT_NE(at, reinterpret_cast<void*>(-1));
  cases.push_back({"attached elsewhere", attached, false});
  if (::geteuid() == 0) {
    cases.push_back({"another user's", segmentOfGoneProcess(IPC_PRIVATE, kCaptureSegmentMode, 65534), false});
  }
  // An id of -1 would fail the lookup below and pass for a removed segment.
  for (const auto& c : cases) ASSERT_GE(c.id, 0) << c.name;

  LogCapture log;
  RemoveStaleSegments(log.logger("x11"));
  for (const auto& c : cases) {
    shmid_ds status{};
    // IPC_STAT fails once the id no longer exists, so failure here means removed.
    EXPECT_EQ(::shmctl(c.id, IPC_STAT, &status) != 0, c.wantRemoved) << c.name;
  }
  // One entry covers the whole run, whatever number was removed.
  EXPECT_EQ(log.count("left behind by an earlier run"), 1u) << log.text();
  ::shmdt(at);
  for (const auto& c : cases) ::shmctl(c.id, IPC_RMID, nullptr);
}

// The segment is the agent's alone (kCaptureSegmentMode); a server of
// another user gets it handed over, so its captures work too.
TEST(ServerUser, SegmentIsPrivateAndOwnedByTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a server as another user";
  struct Case {
    const char* user;
    uid_t wantOwner;
  };
  for (const Case& c : {Case{"", 0}, Case{"nobody", 65534}}) {
    SCOPED_TRACE(c.user);
    XvfbServer server("1024x768x24", {}, c.user);
    ASSERT_EQ(server.error(), "");
    ASSERT_TRUE(server.run({"xsetroot", "-solid", "#0000ff"}));
    Client client(server.clientOptions());
    auto conn = testsupport::connectWithExtensions(client);
    ASSERT_TRUE(conn) << conn.error().text();

    std::atomic<bool> stop = false;
    std::atomic<int> failures = 0;
    std::thread capturing([&] {
      while (!stop) {
        auto image = client.GetImageData(**conn, 0, 0, 1024, 768);
        // Solid #0000ff lies in memory blue byte first, hence 0xff, 0, 0.
        if (!image || !allPixels(*image, 0xff, 0, 0)) ++failures;
      }
    });
    bool ownerSeen = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Ownership is handed over after creation, so a sample may still show the creator as owner;
    // one sighting of the wanted owner is enough.
    while (!ownerSeen && std::chrono::steady_clock::now() < deadline) {
      for (const auto& s : ownSegments()) {
        EXPECT_EQ(s.perms, kCaptureSegmentMode);
        EXPECT_EQ(s.creatorUid, ::geteuid());
        ownerSeen = ownerSeen || s.uid == c.wantOwner;
      }
    }
    stop = true;
    // The thread uses the connection and the client, so it must end before they are destroyed.
    capturing.join();
    EXPECT_TRUE(ownerSeen);
    EXPECT_EQ(failures, 0);
  }
}

}  // namespace
}  // namespace orv::x11
