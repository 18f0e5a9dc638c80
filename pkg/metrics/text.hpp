#pragma once
// The Prometheus text exposition format, version 0.0.4.

#include <string>

#include "pkg/metrics/registry.hpp"

namespace orv::metrics {

// Appends one family: HELP line, TYPE line, sample line. Whole bodies are
// encoded by Encode(Format::kText, ...) (exposition.hpp).
void AppendText(std::string& out, const MetricFamily& family);

// A sample value: 1, 0, -1, NaN, +Inf, -Inf, else the shortest round-trip
// decimal, plain for decimal exponents -4..5, otherwise like 1.234567e+06.
std::string FormatValue(double v);

}  // namespace orv::metrics
