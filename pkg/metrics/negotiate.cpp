/*
 * Turns an Accept header into one exposition format and the content type to answer with. Negotiate
 * splits the header at commas, parseElement turns each piece into a MediaRange or drops it, and a
 * sort puts the heaviest first. The sorted list is walked until formatOf recognises an element,
 * and escaping values are picked up on the way. Param and MediaRange hold views into the caller's
 * header, so they must not outlive it; the result owns its text.
 */
#include "pkg/metrics/negotiate.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace orv::metrics {
namespace {

struct Param {
  std::string_view name;
  std::string_view value;
};

struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  // Stays 1 when the element has no q parameter, so a bare element ranks above one with q=0.9.
  double weight = 1;
  std::vector<Param> params;

  // The last parameter of that name wins, as in a map.
  std::optional<std::string_view> param(std::string_view name) const {
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      if (it->name == name) return it->value;
    }
    return std::nullopt;
  }
};

// `s` without leading and trailing blanks (U+0020 only: the Accept rules
// trim spaces, not tabs; platform::trimSpace trims all white space).
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits at every `sep`; an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    // With no separator left, `at` is npos and substr takes the whole rest, so the last piece is
    // stored before the return: "a,b" gives "a", then "b".
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A weight: the whole text must be a number; anything else (leading
// blanks, trailing junk, NaN) weighs 0.
double parseWeight(std::string_view text) {
  // strtod skips leading white space by itself, so such text has to be refused before the call.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return 0;
  // strtod needs a terminating null, which a view into the middle of the header does not have.
  const std::string copy(text);
  char* end = nullptr;
  const double w = std::strtod(copy.c_str(), &end);
  // "0.5x" stops one character short of the end and weighs 0. NaN must not get through, because it
  // would break the ordering the sort in Negotiate relies on. The range is not limited: "1e3"
  // weighs 1000.
  if (end != copy.c_str() + copy.size() || std::isnan(w)) return 0;
  return w;
}

std::optional<MediaRange> parseElement(std::string_view element) {
  // split gives at least one piece even for empty text, which front() below depends on.
  auto pieces = split(element, ';');
  MediaRange mr;
  auto typeParts = split(pieces.front(), '/');
  if (typeParts.size() == 1 && trimBlanks(typeParts[0]) == "*") {
    mr.type = mr.subtype = "*";
  } else if (typeParts.size() == 2) {
    mr.type = trimBlanks(typeParts[0]);
    mr.subtype = trimBlanks(typeParts[1]);
    if (mr.type.empty() || mr.subtype.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  for (size_t i = 1; i < pieces.size(); ++i) {
    const size_t eq = pieces[i].find('=');
    // A parameter without "=" is skipped, but the element itself stays.
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trimBlanks(pieces[i].substr(0, eq));
    const std::string_view value = pieces[i].substr(eq + 1);
    if (name == "q") {
      // The value goes in untrimmed, so "q= 0.9" weighs 0 while "q =0.9" weighs 0.9.
      mr.weight = parseWeight(value);
    } else {
      mr.params.push_back({name, trimBlanks(value)});
    }
  }
  return mr;
}

std::optional<Format> protoEncoding(std::string_view encoding) {
  if (encoding == "delimited") return Format::kProtoDelimited;
  if (encoding == "text") return Format::kProtoText;
  if (encoding == "compact-text") return Format::kProtoCompactText;
  return std::nullopt;
}

// The format this element asks for, if it is one we serve.
std::optional<Format> formatOf(const MediaRange& mr) {
  if (mr.type == "application" && mr.subtype == "vnd.google.protobuf" &&
      mr.param("proto") == "io.prometheus.client.MetricFamily") {
    // A protobuf element with a missing or unknown encoding is not served, and the walk moves on.
    if (auto enc = mr.param("encoding")) return protoEncoding(*enc);
    return std::nullopt;
  }
  if (mr.type == "text" && mr.subtype == "plain") {
    auto version = mr.param("version");
    // No version at all counts as 0.0.4, but an empty one ("version=") does not.
    if (!version || *version == "0.0.4") return Format::kText;
  }
  return std::nullopt;
}

bool isEscapingValue(std::string_view v) {
  return v == "allow-utf-8" || v == "underscores" || v == "dots" || v == "values";
}

}  // namespace

std::string_view BaseContentType(Format format) {
  switch (format) {
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
    case Format::kProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";
    case Format::kText: break;
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

Negotiated Negotiate(std::string_view accept) {
  std::vector<MediaRange> ranges;
  if (!accept.empty()) {
    for (std::string_view element : split(accept, ',')) {
      if (auto mr = parseElement(trimBlanks(element))) ranges.push_back(std::move(*mr));
    }
  }
  // Stability keeps header order among equal weights, so of two elements with q=0.3 the first
  // written is tried first.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const MediaRange& a, const MediaRange& b) { return a.weight > b.weight; });

  std::string_view escaping = "values";
  Format format = Format::kText;
  for (const MediaRange& mr : ranges) {
    // Read before the format check, so the chosen element's own escaping counts as well as that of
    // elements passed over. An unknown value leaves the earlier one in place.
    if (auto e = mr.param("escaping"); e && isEscapingValue(*e)) escaping = *e;
    if (auto f = formatOf(mr)) {
      format = *f;
      break;
    }
  }
  Negotiated out{format, std::string(BaseContentType(format))};
  out.contentType += "; escaping=";
  out.contentType += escaping;
  return out;
}

}  // namespace orv::metrics
