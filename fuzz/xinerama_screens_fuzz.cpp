// The XINERAMA QueryScreens reply, as libxcb hands it over (a 32-byte
// header and 4 x its length field more): the screens come back exactly as
// the reply's entries hold them, and a count beyond the entries the reply
// holds is refused, never read past.
//
// Input: the reply's header (its length field is set to what follows, as
// libxcb guarantees), then its entries.
#include <xcb/xinerama.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/check.hpp"
#include "pkg/x11/xcb_conn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 32, kEntry = 8;
  static_assert(sizeof(xcb_xinerama_query_screens_reply_t) == kHeader);
  const size_t body = size > kHeader ? (size - kHeader) / 4 * 4 : 0;
  // Exactly as large as the reply, so that a read past it is caught.
  std::unique_ptr<uint8_t, decltype(&std::free)> reply(static_cast<uint8_t*>(std::malloc(kHeader + body)), &std::free);
  std::memset(reply.get(), 0, kHeader);
  std::memcpy(reply.get(), data, std::min(size, kHeader + body));
  const auto length = static_cast<uint32_t>(body / 4);
  std::memcpy(reply.get() + 4, &length, sizeof length);
  uint32_t number;
  std::memcpy(&number, reply.get() + 8, sizeof number);

  const auto got = orv::x11::screensOfReply(*reinterpret_cast<const xcb_xinerama_query_screens_reply_t*>(reply.get()));
  const size_t held = body / kEntry;
  FUZZ_CHECK(got.has_value() == (number <= held), "count %u, entries %zu", number, held);
  if (!got) return 0;
  FUZZ_CHECK(got->size() == number);
  for (size_t i = 0; i < number; ++i) {
    const uint8_t* e = reply.get() + kHeader + i * kEntry;
    orv::x11::ScreenInfo want;
    std::memcpy(&want.xOrg, e, 2);
    std::memcpy(&want.yOrg, e + 2, 2);
    std::memcpy(&want.width, e + 4, 2);
    std::memcpy(&want.height, e + 6, 2);
    FUZZ_CHECK((*got)[i] == want, "screen %zu", i);
  }
  return 0;
}
