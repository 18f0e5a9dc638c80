#pragma once
// Capture memory: the System V segment captures' pixels travel through,
// and the huge pages it and the copies use where the system offers them.
// Internal to the x11 package.

#include <sys/types.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pkg/log/logger.hpp"
#include "pkg/x11/types.hpp"

namespace orv::x11 {

// A capture segment's mode: the agent's alone, plus the execute bit for
// others, which grants nothing without read and marks the segment as a
// capture's, so that removeStaleSegments can tell it from anyone else's.
inline constexpr unsigned kCaptureSegmentMode = 0601;

// Removes the capture segments that earlier runs of the agent as this user
// left behind when killed between creating one and marking it for removal:
// key IPC_PRIVATE, the capture mode, unmarked, attached nowhere, created by
// this user in a process that is gone. No other segment is touched. The
// number removed.
size_t removeStaleSegments();

// Whether the system's setting for huge pages in shared memory (the text of
// /sys/kernel/mm/transparent_hugepage/shmem_enabled, the chosen value in
// brackets) backs a mapping that asks for them with huge pages.
bool shmemHugePagesOffered(std::string_view setting);

// `size` bytes rounded up to whole huge pages, mapped private and anonymous
// on a huge-page boundary (which a mapping needs to be backed by huge
// pages) with `prot` and the extra `flags`. The owner unmaps them all.
Result<Mapping> mapWholeHugePages(size_t size, int prot, int flags);

// A connection's capture segment: created private to the agent, attached
// here, named on the server, and kept by its connection (XcbConn) for the
// captures that follow; the connection `c` must outlive it, as XcbConn
// sees to. Destruction undoes whatever was done, in the order removal,
// detach, then the server's detach, so no way out leaves any of it
// behind. Move-only; used by one thread.
class Segment {
 public:
  // A segment of `size` bytes attached here, readable and writable by the
  // agent alone (kCaptureSegmentMode); a rootless server of another user
  // (`serverUid`, when known) is made its owner so it can attach it too.
  // Errors carry the step's prefix.
  static Result<Segment> create(xcb_connection_t* c, std::optional<uid_t> serverUid, size_t size,
                                const log::Logger& log);

  Segment(Segment&& other) noexcept;
  Segment& operator=(Segment&&) = delete;
  ~Segment();

  // Names the segment `name` on the server (MIT-SHM Attach, no reply
  // awaited) until destruction detaches it.
  void attachToServer(xcb_shm_seg_t name);
  // Leaves the server's name for the segment to the server, which drops
  // it with the connection: destruction then sends nothing.
  void forgetServer() { serverName_.reset(); }

  // Asks the server for a ZPixmap of the rectangle of `drawable` in the
  // segment; the request's sequence number. The server has written it
  // once the reply has come.
  unsigned int requestImage(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height);

  // The image at the segment's start: the `size` bytes it was made for.
  std::span<const uint8_t> image() const { return {static_cast<const uint8_t*>(addr_), size_}; }

 private:
  Segment(xcb_connection_t* c, const log::Logger& log) : c_(c), log_(&log) {}

  xcb_connection_t* c_;
  const log::Logger* log_;
  int id_ = -1;
  bool removed_ = false;
  void* addr_ = nullptr;
  size_t length_ = 0;  // the segment's
  size_t size_ = 0;    // the image's, at its start
  std::optional<xcb_shm_seg_t> serverName_;
};

}  // namespace orv::x11
