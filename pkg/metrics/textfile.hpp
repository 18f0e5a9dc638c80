#pragma once
// Atomic replacement of a metrics text file for node_exporter's textfile
// collector: write a temporary file in the same directory, then rename it.

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/metrics/registry.hpp"

namespace orv::metrics {

// Draws the number that makes a temporary name unique.
using RandomSource = std::function<uint32_t()>;
RandomSource defaultRandomSource();

// Gathers `gatherer` and atomically replaces `filename` with its text
// exposition, mode 0644. Errors read "<op> <path>: <reason>" for op open,
// write, close, chmod or rename; nothing is left behind on any of them.
Result<void> WriteToTextfile(const std::string& filename, const Gatherer& gatherer,
                             const RandomSource& random = defaultRandomSource());

// Removes what writes of `filename` left behind when the process was killed
// during one: the regular files beside it that bear the writer's temporary
// names for it (its last element with a 32-bit number appended in decimal,
// or put in the place of its last "*"). Gives how many were removed; a
// directory that cannot be read holds none.
size_t RemoveStaleTemporaryFiles(const std::string& filename);

}  // namespace orv::metrics
