#pragma once
// Choosing the exposition format from a request's Accept header.

#include <string>
#include <string_view>

namespace orv::metrics {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

struct Negotiated {
  Format format = Format::kText;
  // The base content type of the format, then "; escaping=" and the
  // escaping value the header asked for ("values" unless it named another).
  std::string contentType;
  bool operator==(const Negotiated&) const = default;
};

// Pure: the header's elements are ranked by weight (ties keep header
// order); the first protobuf MetricFamily or text 0.0.4 element wins, text
// when none does.
Negotiated Negotiate(std::string_view accept);

// The content type of `format` without the escaping parameter.
std::string_view BaseContentType(Format format);

}  // namespace orv::metrics
