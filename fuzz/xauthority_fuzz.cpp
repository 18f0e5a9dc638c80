// The X authority file reader: whatever the file holds, the cookie found is
// the one of the first complete entry whose host and display match, read
// as the file format has it (big-endian family, then address, display
// number, protocol name and data, each a big-endian length and bytes);
// a matching entry of another protocol is an error; a cut-short entry ends
// the search.
//
// Input: the connection's address family and address and the display
// number, then the file's bytes.
#include <X11/Xauth.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/check.hpp"
#include "pkg/x11/authority.hpp"

namespace {

using orv::x11::AuthAddress;
using orv::x11::Cookie;

struct Unsupported {};
using Outcome = std::variant<std::monostate, Cookie, Unsupported>;  // none, a cookie, an error

Outcome expected(std::string_view file, const AuthAddress& where, int display) {
  auto u16 = [&file](uint16_t& v) {
    if (file.size() < 2) return false;
    v = static_cast<uint16_t>(static_cast<unsigned char>(file[0]) << 8 | static_cast<unsigned char>(file[1]));
    file.remove_prefix(2);
    return true;
  };
  auto counted = [&](std::string_view& s) {
    uint16_t n;
    if (!u16(n) || file.size() < n) return false;
    s = file.substr(0, n);
    file.remove_prefix(n);
    return true;
  };
  for (;;) {
    uint16_t family;
    std::string_view address, number, name, data;
    if (!u16(family) || !counted(address) || !counted(number) || !counted(name) || !counted(data)) return {};
    const bool host = family == FamilyWild || (family == where.family && address == where.address);
    if (!host || !(number.empty() || number == std::to_string(display))) continue;
    if (name != "MIT-MAGIC-COOKIE-1") return Unsupported{};
    return Cookie{std::string(name), std::string(data)};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  AuthAddress where;
  where.family = in.PickValueInArray<uint16_t>({FamilyLocal, 0, 6, FamilyWild, 42});
  where.address = in.ConsumeRandomLengthString(20);
  const int display = in.ConsumeIntegralInRange(0, 12);
  std::string content = in.ConsumeRemainingBytesAsString();
  if (content.empty()) return 0;  // fmemopen wants a buffer

  std::unique_ptr<FILE, decltype(&std::fclose)> file(fmemopen(content.data(), content.size(), "rb"), &std::fclose);
  FUZZ_CHECK(file != nullptr);
  const auto got = orv::x11::cookieFromAuthority(file.get(), where, display);
  const Outcome want = expected(content, where, display);
  if (std::holds_alternative<Unsupported>(want)) {
    FUZZ_CHECK(!got && got.error().text().starts_with("unsupported authority protocol \""));
  } else if (const auto* cookie = std::get_if<Cookie>(&want)) {
    FUZZ_CHECK(got && *got, "a cookie was expected");
    FUZZ_CHECK((*got)->name == cookie->name && (*got)->data == cookie->data);
  } else {
    FUZZ_CHECK(got && !*got, "no cookie was expected");
  }
  return 0;
}
