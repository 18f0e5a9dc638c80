// The "/metrics" handler's Accept-Encoding rule: gzip exactly when an
// element of the header, trimmed, is "gzip" or begins with "gzip;"; a gzip
// body unpacks to the very body an uncompressed answer carries.
//
// Input: the Accept-Encoding header, then optionally a line feed and the
// Accept header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "fuzz/oracles.hpp"
#include "pkg/http/metrics_handler.hpp"
#include "pkg/metrics/registry.hpp"
#include "test/support/agent_gauges.hpp"
#include "test/support/gzip.hpp"

namespace {

using namespace orv;

// The rule, written out apart from the handler.
bool wantsGzip(std::string_view header) {
  size_t from = 0;
  for (;;) {
    const size_t comma = header.find(',', from);
    // For "br, gzip;q=0" the first element is "br"; the second trims to "gzip;q=0" and matches, as
    // the q value plays no part. "gzip ;q=1" does not match, because of the space before the
    // semicolon.
    const std::string_view element = orv::fuzz::trimAsciiSpace(
        header.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (element == "gzip" || element.starts_with("gzip;")) return true;
    if (comma == std::string_view::npos) return false;
    // After a trailing comma this equals the header's size, where substr still gives an empty
    // element instead of throwing.
    from = comma + 1;
  }
}

// Built on the first call and never freed, so the handler can refer to it until the process ends.
// The gauges are set once, which keeps the bodies of separate requests comparable.
metrics::Registry& registry() {
  static metrics::Registry& r = []() -> metrics::Registry& {
    auto& reg = *new metrics::Registry;
    const auto gauges = testsupport::registerAgentGauges(reg);
    gauges.cefclients->Set(2);
    gauges.tunnel->Set(1);
    gauges.stuck->Set(1234567);
    return reg;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  // Without a line feed, lf is npos and the whole input is the Accept-Encoding header. Only the
  // first one splits: "gzip\ntext/plain" gives lf 4, then "gzip" and "text/plain".
  const std::string_view acceptEncoding = input.substr(0, lf);
  const std::string_view accept = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);

  const bool gzip = wantsGzip(acceptEncoding);
  // The view has no terminating NUL, so the message prints it with an explicit length.
  FUZZ_CHECK(http::acceptsGzip(acceptEncoding) == gzip, "[%.*s]", static_cast<int>(acceptEncoding.size()),
             acceptEncoding.data());

  static const http::Handler handler = http::ExpositionHandler(registry());
  http::Response plain, answer;
  // Both requests carry the same Accept header, so the two answers may differ only in their
  // compression.
  handler({"GET", "/metrics", accept, ""}, plain);
  handler({"GET", "/metrics", accept, acceptEncoding}, answer);
  FUZZ_CHECK(plain.status == 200 && answer.status == 200);
  FUZZ_CHECK(plain.get("Content-Encoding").empty());
  FUZZ_CHECK(answer.get("Content-Type") == plain.get("Content-Type"));
  // Whatever the Accept header holds, the answer is one of these two formats, never an error.
  FUZZ_CHECK(plain.get("Content-Type").starts_with("text/plain; version=0.0.4; charset=utf-8; escaping=") ||
             plain.get("Content-Type")
                 .starts_with("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding="));
  if (gzip) {
    FUZZ_CHECK(answer.get("Content-Encoding") == "gzip");
    // An empty result fails the check before it is dereferenced.
    const auto unpacked = orv::testsupport::gunzip(answer.body, 1 << 16);
    FUZZ_CHECK(unpacked && *unpacked == plain.body, "the gzip body does not unpack to the plain body");
  } else {
    FUZZ_CHECK(answer.get("Content-Encoding").empty());
    FUZZ_CHECK(answer.body == plain.body);
  }
  return 0;
}
