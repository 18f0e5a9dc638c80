// The production log line's JSON strings: whatever the bytes, the escaper's
// output parses back (with a JSON parser of its own) to the input with each
// byte that begins no valid UTF-8 sequence replaced by U+FFFD; a whole
// entry is one line holding one JSON object with its members in order.
//
// Input: the message; its pieces at NUL bytes also serve as the logger's
// name, the caller's file and the stack trace of a whole entry.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "pkg/log/entry.hpp"
#include "pkg/platform/quote.hpp"

namespace {

using namespace orv::log;

// The length of the well-formed UTF-8 sequence at the start of `s` (the
// table of well-formed byte sequences of the Unicode standard), 0 for none.
size_t wellFormedLength(std::string_view s) {
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100u; };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (in(b0, 0xE0, 0xEF)) {
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

std::string withReplacements(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const size_t n = wellFormedLength(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

std::string parsedString(const std::string& json) {
  try {
    const auto v = nlohmann::json::parse(json);
    FUZZ_CHECK(v.is_string(), "%s", json.c_str());
    return v.get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    FUZZ_CHECK(false, "%s: %s", e.what(), json.c_str());
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string out;
  orv::platform::appendJsonString(out, input);
  FUZZ_CHECK(out.find('\n') == std::string::npos);
  FUZZ_CHECK(parsedString(out) == withReplacements(input));

  // A whole production line around pieces of the input.
  FuzzedDataProvider in(data, size);
  const auto nanos = in.ConsumeIntegral<int64_t>();
  const auto line = in.ConsumeIntegral<unsigned>();
  const std::string name = in.ConsumeRandomLengthString(64);
  const std::string file = in.ConsumeRandomLengthString(64);
  const std::string stack = in.ConsumeRandomLengthString(256);
  const std::string message = in.ConsumeRemainingBytesAsString();
  const detail::Entry entry{
      Level::kError, std::chrono::system_clock::time_point(std::chrono::nanoseconds(nanos)), name, message, file, line,
      stack};
  const std::string text = detail::encodeJson(entry);
  FUZZ_CHECK(text.ends_with("}\n") && text.find('\n') == text.size() - 1, "%s", text.c_str());
  nlohmann::ordered_json obj;
  try {
    obj = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    FUZZ_CHECK(false, "%s: %s", e.what(), text.c_str());
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  std::vector<std::string> want = {"level", "ts"};
  if (!name.empty()) want.push_back("logger");
  if (!file.empty()) want.push_back("caller");
  want.push_back("msg");
  if (!stack.empty()) want.push_back("stacktrace");
  FUZZ_CHECK(keys == want, "%s", text.c_str());
  FUZZ_CHECK(obj["level"] == "error");
  FUZZ_CHECK(obj["ts"].is_number() && obj["ts"].get<double>() == static_cast<double>(nanos) / 1e9, "%s", text.c_str());
  const size_t ts = text.find(R"("ts":)") + 5;
  FUZZ_CHECK(text.substr(ts, text.find_first_of(",}", ts) - ts).find_first_of("eE") == std::string::npos);
  FUZZ_CHECK(obj["msg"] == withReplacements(message));
  if (!name.empty()) FUZZ_CHECK(obj["logger"] == withReplacements(name));
  if (!stack.empty()) FUZZ_CHECK(obj["stacktrace"] == withReplacements(stack));
  if (!file.empty()) {
    std::string caller;
    detail::appendCaller(caller, file, line);
    FUZZ_CHECK(obj["caller"] == withReplacements(caller));
    FUZZ_CHECK(caller.ends_with(":" + std::to_string(line)));
  }
  return 0;
}
