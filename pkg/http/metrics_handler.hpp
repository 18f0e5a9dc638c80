#pragma once
// The "/metrics" handler: gather, negotiate, optionally gzip, encode.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/http/router.hpp"
#include "pkg/metrics/registry.hpp"

namespace orv::http {

// Answers every method with the gatherer's families in the negotiated
// format; a gathering error answers 500 with its text. `gatherer` must
// outlive the handler.
Handler ExpositionHandler(const metrics::Gatherer& gatherer);

// True when an element of the Accept-Encoding header, trimmed, is "gzip"
// or begins with "gzip;" (any weight, even q=0).
bool acceptsGzip(std::string_view acceptEncoding);

// `data` as one gzip member at zlib's default level; nullopt when zlib
// fails (out of memory).
std::optional<std::string> gzip(std::string_view data);

}  // namespace orv::http
