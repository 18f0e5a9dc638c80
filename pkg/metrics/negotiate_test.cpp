#include "pkg/metrics/negotiate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orv::metrics {
namespace {

constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kDelimited =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
constexpr const char* kProtoText =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
constexpr const char* kCompact =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";

// The pinned base type of each format.
std::string pinned(Format format) {
  switch (format) {
    case Format::kProtoDelimited: return kDelimited;
    case Format::kProtoText: return kProtoText;
    case Format::kProtoCompactText: return kCompact;
    case Format::kText: break;
  }
  return kText;
}

TEST(Negotiate, Table) {
  const std::string pb = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  struct Case {
    std::string accept;
    Format format;
    std::string escaping;
  };
  const Case cases[] = {
      // No header, wildcards, foreign types: text.
      {"", Format::kText, "values"},
      {"*/*", Format::kText, "values"},
      {"*", Format::kText, "values"},
      {"application/json", Format::kText, "values"},
      {"text/plain;version=1.0.0", Format::kText, "values"},
      {"text/html, text/plain;version=0.0.5", Format::kText, "values"},
      {"text/plain", Format::kText, "values"},
      {"text/plain;version=0.0.4", Format::kText, "values"},
      // Prometheus 2.x default.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kText, "values"},
      // Prometheus 2.x with native histograms: protobuf first.
      {pb + ";encoding=delimited,application/openmetrics-text;version=1.0.0;q=0.8,"
            "application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kProtoDelimited, "values"},
      // Prometheus 3.x default: escaping from the skipped OpenMetrics and
      // text 1.0.0 elements, text 0.0.4 chosen.
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.5,"
       "application/openmetrics-text;version=0.0.1;q=0.4,text/plain;version=1.0.0;escaping=allow-utf-8;q=0.3,"
       "text/plain;version=0.0.4;q=0.2,*/*;q=0.1",
       Format::kText, "allow-utf-8"},
      // Prometheus 3.x protobuf-first list.
      {pb + ";encoding=delimited;escaping=underscores;q=0.5,"
            "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.4,text/plain;version=0.0.4;q=0.1",
       Format::kProtoDelimited, "underscores"},
      // The three protobuf encodings; others, or no proto/encoding, skip.
      {pb + ";encoding=text", Format::kProtoText, "values"},
      {pb + ";encoding=compact-text", Format::kProtoCompactText, "values"},
      {pb + ";encoding=binary", Format::kText, "values"},
      {pb, Format::kText, "values"},
      {"application/vnd.google.protobuf;encoding=delimited", Format::kText, "values"},
      {"application/vnd.google.protobuf;proto=Other;encoding=delimited", Format::kText, "values"},
      // Spaces around elements and parameters are trimmed.
      {"  application/vnd.google.protobuf ; proto = io.prometheus.client.MetricFamily ; encoding= delimited ",
       Format::kProtoDelimited, "values"},
      // Weights: a higher one wins whatever the order; equal ones keep order.
      {"text/plain;q=0.5, " + pb + ";encoding=delimited", Format::kProtoDelimited, "values"},
      {"text/plain, " + pb + ";encoding=delimited", Format::kText, "values"},
      {pb + ";encoding=delimited;q=0.3, text/plain;q=0.3", Format::kProtoDelimited, "values"},
      {pb + ";encoding=delimited;q=0, text/plain;q=0.001", Format::kText, "values"},
      // q=0 ranks last but still counts.
      {"application/json, " + pb + ";encoding=text;q=0", Format::kProtoText, "values"},
      // A weight that is not a number is 0, even with only a leading space.
      {pb + ";encoding=delimited;q=abc, text/plain;q=0.1", Format::kText, "values"},
      {pb + ";encoding=delimited;q= 0.9, text/plain;q=0.1", Format::kText, "values"},
      {pb + ";encoding=delimited;q=NaN, text/plain;q=0.1", Format::kText, "values"},
      {pb + ";encoding=delimited;q=1e3, text/plain", Format::kProtoDelimited, "values"},
      // OpenMetrics preferred but never offered.
      {"application/openmetrics-text;version=1.0.0, text/plain;version=0.0.4;q=0.2", Format::kText, "values"},
      // Escaping: taken from any walked element, the chosen one or before it.
      {"text/plain;escaping=underscores", Format::kText, "underscores"},
      {"text/plain;escaping=dots", Format::kText, "dots"},
      {"text/plain;escaping=allow-utf-8", Format::kText, "allow-utf-8"},
      {"text/plain;escaping=values", Format::kText, "values"},
      {"application/json;escaping=underscores, " + pb + ";encoding=delimited", Format::kProtoDelimited, "underscores"},
      {"*/*;escaping=dots", Format::kText, "dots"},
      // Unknown escaping values and case changes are ignored.
      {"text/plain;escaping=Underscores", Format::kText, "values"},
      {"text/plain;escaping=bogus", Format::kText, "values"},
      // Elements after the chosen one are not walked.
      {"text/plain, application/json;escaping=dots", Format::kText, "values"},
      // Later escaping overrides earlier.
      {"a/b;escaping=dots, c/d;escaping=underscores, text/plain", Format::kText, "underscores"},
      // Ignored elements (no type/subtype) carry no escaping.
      {"bogus;escaping=dots, text/plain", Format::kText, "values"},
      {"a/b/c;escaping=dots, text/plain", Format::kText, "values"},
      {"/plain;escaping=dots", Format::kText, "values"},
      // Comparisons are case-sensitive.
      {"Text/Plain, " + pb + ";encoding=delimited;q=0.9", Format::kProtoDelimited, "values"},
      {"APPLICATION/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited", Format::kText,
       "values"},
      // Junk.
      {",,,;;;===", Format::kText, "values"},
      {"text/plain;version", Format::kText, "values"},
      {"text/plain;version=", Format::kText, "values"},
  };
  for (const Case& c : cases) {
    Negotiated n = Negotiate(c.accept);
    EXPECT_EQ(c.format, n.format) << c.accept;
    EXPECT_EQ(pinned(c.format) + "; escaping=" + c.escaping, n.contentType) << c.accept;
  }
}

TEST(Negotiate, ContentTypes) {
  EXPECT_EQ(std::string(kText) + "; escaping=values", Negotiate("").contentType);
  EXPECT_EQ(kText, BaseContentType(Format::kText));
  EXPECT_EQ(kDelimited, BaseContentType(Format::kProtoDelimited));
  EXPECT_EQ(kProtoText, BaseContentType(Format::kProtoText));
  EXPECT_EQ(kCompact, BaseContentType(Format::kProtoCompactText));
}

}  // namespace
}  // namespace orv::metrics
