#pragma once
// The exposition formats a scrape can ask for: the text format and the
// three protocol-buffer forms of io.prometheus.client.MetricFamily.

#include <string>
#include <vector>

#include "pkg/metrics/negotiate.hpp"
#include "pkg/metrics/registry.hpp"

namespace orv::metrics {

// Appends one family in `format`: text lines; a varint length and the
// message; the multi-line protobuf text and a line feed; the one-line
// protobuf text and a line feed.
void AppendFamily(std::string& out, Format format, const MetricFamily& family);

// All families in order.
std::string Encode(Format format, const std::vector<MetricFamily>& families);

}  // namespace orv::metrics
