// The RandR GetOutputInfo reply, as libxcb hands it over (a 32-byte header
// and 4 x its length field more): the output's name comes back exactly as
// the reply holds it after its CRTCs, modes and clones, and a reply whose
// counts or name reach past its bytes (or that is shorter than its fixed
// part) is refused, never read past.
//
// Input: the reply's bytes (its length field is set to what follows the
// header, as libxcb guarantees).
#include <xcb/randr.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/check.hpp"
#include "pkg/x11/screen_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 32, kFixed = 36;
  static_assert(sizeof(xcb_randr_get_output_info_reply_t) == kFixed);
  const size_t body = size > kHeader ? (size - kHeader) / 4 * 4 : 0;
  // Exactly as large as the reply, so that a read past it is caught; but
  // never smaller than the fixed part, which libxcb's type spells out.
  const size_t total = kHeader + body;
  std::unique_ptr<uint8_t, decltype(&std::free)> reply(static_cast<uint8_t*>(std::malloc(std::max(total, kFixed))),
                                                       &std::free);
  std::memset(reply.get(), 0, std::max(total, kFixed));
  std::memcpy(reply.get(), data, std::min(size, total));
  const auto length = static_cast<uint32_t>(body / 4);
  std::memcpy(reply.get() + 4, &length, sizeof length);
  const auto& r = *reinterpret_cast<const xcb_randr_get_output_info_reply_t*>(reply.get());

  const auto got = orv::x11::outputNameOfReply(r);
  const bool fits =
      total >= kFixed && kFixed + (size_t{r.num_crtcs} + r.num_modes + r.num_clones) * 4 + r.name_len <= total;
  FUZZ_CHECK(got.has_value() == fits, "%s", got ? "accepted" : got.error().text().c_str());
  if (!got) return 0;
  const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(&r));
  FUZZ_CHECK(got->data() == name && got->size() == r.name_len);
  FUZZ_CHECK(got->data() + got->size() <= reinterpret_cast<const char*>(reply.get()) + total);
  return 0;
}
