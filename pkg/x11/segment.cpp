#include "pkg/x11/segment.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "pkg/platform/deferred_stop.hpp"
#include "pkg/platform/fd.hpp"

namespace orv::x11 {
namespace {

// The size of a huge page: 2 MiB on x86-64 and on arm64 with 4 KiB pages,
// larger elsewhere (512 MiB on arm64 with 64 KiB pages).
size_t hugePageSize() {
  static const size_t size = [] {
    const platform::Fd fd(::open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", O_RDONLY | O_CLOEXEC));
    char buf[32] = {};
    const ssize_t n = fd.valid() ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
    const unsigned long long bytes = n > 0 ? std::strtoull(buf, nullptr, 10) : 0;
    return bytes > 0 ? static_cast<size_t>(bytes) : size_t{2} << 20;
  }();
  return size;
}

// Gives every one of the `length` bytes at `p` a page-table entry in one
// call, rather than one fault per 4 KiB page; a kernel without the call
// leaves the pages to be faulted as they are touched.
void populate(void* p, size_t length, int advice) {
  if (length > 0) (void)::madvise(p, length, advice);
}

// The system's setting for huge pages in shared memory, such as
// "always within_size advise [never] deny force"; empty when unreadable.
std::string readShmemSetting() {
  const platform::Fd fd(::open("/sys/kernel/mm/transparent_hugepage/shmem_enabled", O_RDONLY | O_CLOEXEC));
  char buf[128];
  const ssize_t n = fd.valid() ? ::read(fd.get(), buf, sizeof buf) : -1;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

void detail::Unmap::operator()(uint8_t* p) const {
  if (p != nullptr) ::munmap(p, length);
}

bool shmemHugePagesOffered(std::string_view setting) {
  const size_t open = setting.find('[');
  const size_t close = setting.find(']', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return false;
  const std::string_view chosen = setting.substr(open + 1, close - open - 1);
  return chosen == "advise" || chosen == "always" || chosen == "within_size" || chosen == "force";
}

Result<Mapping> mapWholeHugePages(size_t size, int prot, int flags) {
  const size_t huge = hugePageSize();
  const size_t length = (size + huge - 1) / huge * huge;
  // One page more is mapped and both ends trimmed to the boundary.
  void* raw = ::mmap(nullptr, length + huge, prot, flags | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return std::unexpected(platform::osError(errno));
  auto* base = static_cast<uint8_t*>(raw);
  const size_t head = (huge - reinterpret_cast<uintptr_t>(base) % huge) % huge;
  if (head > 0) ::munmap(base, head);
  ::munmap(base + head + length, huge - head);
  return Mapping(base + head, detail::Unmap{length});
}

Result<ImageData> ImageData::allocate(size_t size, const PixelFormat& format) {
  ImageData image;
  image.size_ = size;
  image.format_ = format;
  if (size == 0) return image;
  if (size < hugePageSize()) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return std::unexpected(platform::osError(errno));
    image.data_ = Mapping(static_cast<uint8_t*>(p), detail::Unmap{size});
    return image;
  }
  auto mapped = mapWholeHugePages(size, PROT_READ | PROT_WRITE, 0);
  if (!mapped) return std::unexpected(mapped.error());
  image.data_ = std::move(*mapped);
  const size_t length = image.data_.get_deleter().length;
  (void)::madvise(image.data_.get(), length, MADV_HUGEPAGE);
  populate(image.data_.get(), length, MADV_POPULATE_WRITE);
  return image;
}

Result<Segment> Segment::create(xcb_connection_t* c, std::optional<uid_t> serverUid, size_t size,
                                const log::Logger& log) {
  // Huge pages, where the system lets a mapping ask for them, spare both
  // sides one fault per 4 KiB page; they need whole, aligned pages.
  // Everything that can be done ahead is, so that the segment exists
  // unmarked for no more than the two calls that create and attach it: a
  // process killed in between is the one way to leave it behind. The
  // aligned address range is reserved for the segment to be laid over
  // with SHM_REMAP, in one step, so no other thread's mapping can land
  // in between.
  Mapping where;
  if (size >= hugePageSize() && shmemHugePagesOffered(readShmemSetting())) {
    if (auto reserved = mapWholeHugePages(size, PROT_NONE, MAP_NORESERVE)) where = std::move(*reserved);
  }
  const bool huge = where != nullptr;
  const size_t length = huge ? where.get_deleter().length : size;
  Segment seg(c, log);
  void* addr = nullptr;
  int error = 0;
  {
    // A stop (SIGTERM) waits until the segment is marked; SIGKILL cannot,
    // and leaves the next start to remove it (removeStaleSegments).
    const platform::StopDeferral holdStop;
    seg.id_ = ::shmget(IPC_PRIVATE, length, IPC_CREAT | kCaptureSegmentMode);
    if (seg.id_ < 0) return std::unexpected(platform::osError(errno).wrap("Failed to get SHM w/ "));
    addr = ::shmat(seg.id_, where.get(), huge ? SHM_REMAP : 0);
    error = errno;
    // Marked for removal while attached: the server may still attach it
    // (Linux allows that while an attachment exists), and it vanishes with
    // the last detach, however the agent ends. One that failed to attach
    // goes at once. Should this fail, the destructor tries again.
    seg.removed_ = ::shmctl(seg.id_, IPC_RMID, nullptr) == 0;
  }
  const std::string prefix = "Failed to get data from shmID " + std::to_string(seg.id_) + " w/ ";
  if (addr == reinterpret_cast<void*>(-1)) return std::unexpected(platform::osError(error).wrap(prefix));
  // The segment now lies over the reservation, and its detach unmaps it.
  (void)where.release();
  seg.addr_ = addr;
  shmid_ds status{};
  if (::shmctl(seg.id_, IPC_STAT, &status) < 0) return std::unexpected(platform::osError(errno).wrap(prefix));
  seg.length_ = status.shm_segsz;
  seg.size_ = std::min(size, seg.length_);
  // As creator the agent keeps its own access after the hand-over.
  if (serverUid && *serverUid != 0 && *serverUid != ::geteuid()) {
    status.shm_perm.uid = *serverUid;
    if (::shmctl(seg.id_, IPC_SET, &status) < 0) return std::unexpected(platform::osError(errno).wrap(prefix));
  }
  // Asked for huge pages and populated here before the server attaches
  // it: both sides then take a handful of faults. Without huge pages,
  // populating would only move the server's faults to the agent at a
  // higher cost, so nothing is done. Either call may be refused (an
  // older kernel); the capture then goes on as it would have.
  if (huge) {
    (void)::madvise(addr, seg.length_, MADV_HUGEPAGE);
    populate(addr, seg.length_, MADV_POPULATE_WRITE);
  }
  return seg;
}

size_t removeStaleSegments() {
  shm_info info{};
  const int highest = ::shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
  size_t removed = 0;
  for (int index = 0; index <= highest; ++index) {
    shmid_ds status{};
    const int id = ::shmctl(index, SHM_STAT, &status);
    if (id < 0) continue;
    const auto& perm = status.shm_perm;
    const bool ours = perm.__key == IPC_PRIVATE && (perm.mode & 0777) == kCaptureSegmentMode &&
                      (perm.mode & SHM_DEST) == 0 && status.shm_nattch == 0 && perm.cuid == ::geteuid();
    if (!ours) continue;
    // A creator that cannot be seen (another pid namespace shows 0) or
    // that runs still is no earlier run's.
    const pid_t creator = status.shm_cpid;
    if (creator <= 0 || ::kill(creator, 0) == 0 || errno != ESRCH) continue;
    if (::shmctl(id, IPC_RMID, nullptr) == 0) ++removed;
  }
  return removed;
}

Segment::Segment(Segment&& other) noexcept
    : c_(other.c_),
      log_(other.log_),
      id_(std::exchange(other.id_, -1)),
      removed_(other.removed_),
      addr_(std::exchange(other.addr_, nullptr)),
      length_(other.length_),
      size_(other.size_),
      serverName_(std::exchange(other.serverName_, std::nullopt)) {}

Segment::~Segment() {
  if (id_ >= 0 && !removed_ && ::shmctl(id_, IPC_RMID, nullptr) < 0) {
    log_->Errorf("CRITICAL ERROR: unable to remove shared memory segment {}", platform::errnoText(errno));
  }
  if (addr_ != nullptr && ::shmdt(addr_) < 0) {
    log_->Errorf("CRITICAL ERROR: unable to detach shared memory segment {}", platform::errnoText(errno));
  }
  // Sent even when a capture was given up on for a late reply: the server
  // handles requests in order, so it writes the late image into this
  // segment before it lets go of it, never into a later one. It goes out
  // with the connection's next request.
  if (serverName_ && c_ != nullptr && xcb_connection_has_error(c_) == 0) {
    xcb_shm_detach(c_, *serverName_);
  }
}

void Segment::attachToServer(xcb_shm_seg_t name) {
  xcb_shm_attach(c_, name, static_cast<uint32_t>(id_), 0);
  serverName_ = name;
}

unsigned int Segment::requestImage(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height) {
  return xcb_shm_get_image(c_, drawable, x, y, width, height, 0xFFFFFFFF, XCB_IMAGE_FORMAT_Z_PIXMAP, *serverName_, 0)
      .sequence;
}

}  // namespace orv::x11
