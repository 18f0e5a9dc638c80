// Accept-header negotiation: whatever the header, the content type is one of
// the four base types, "; escaping=" and one of the four escaping values,
// and the header itself named whatever departs from the defaults.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "pkg/metrics/negotiate.hpp"

namespace {

using orv::metrics::Format;

constexpr std::string_view kProto = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view accept(reinterpret_cast<const char*>(data), size);
  const auto got = orv::metrics::Negotiate(accept);

  // The four base types themselves are pinned by the unit tests.
  FUZZ_CHECK(got.format == Format::kText || got.format == Format::kProtoDelimited || got.format == Format::kProtoText ||
                 got.format == Format::kProtoCompactText,
             "format %d", static_cast<int>(got.format));
  const std::string_view base = orv::metrics::BaseContentType(got.format);
  const std::string_view type = got.contentType;
  FUZZ_CHECK(type.starts_with(base) && type.substr(base.size()).starts_with("; escaping="), "%s",
             got.contentType.c_str());
  const std::string_view escaping = type.substr(base.size() + std::string_view("; escaping=").size());
  FUZZ_CHECK(escaping == "values" || escaping == "underscores" || escaping == "dots" || escaping == "allow-utf-8", "%s",
             got.contentType.c_str());

  // Only a header that says so departs from text and "values".
  if (escaping != "values") {
    FUZZ_CHECK(accept.find("escaping") != std::string_view::npos && accept.find(escaping) != std::string_view::npos);
  }
  if (got.format != Format::kText) {
    FUZZ_CHECK(base.starts_with(kProto), "%s", got.contentType.c_str());
    FUZZ_CHECK(accept.find("application/vnd.google.protobuf") != std::string_view::npos &&
               accept.find("io.prometheus.client.MetricFamily") != std::string_view::npos);
    const std::string_view encoding = base.substr(kProto.size() + std::string_view("encoding=").size());
    FUZZ_CHECK(accept.find(encoding) != std::string_view::npos);
  }
  FUZZ_CHECK(orv::metrics::Negotiate(accept) == got, "not deterministic");
  return 0;
}
