/*
 * Serves gathered metrics over HTTP: each request gathers afresh, picks a format from the Accept
 * header, encodes the families into the body and, when Accept-Encoding admits it, swaps the body
 * for its gzip form. A gathering error cuts this short with a plain-text 500. Compression goes
 * through one Deflater per thread, so the zlib stream needs no lock.
 */
#include "pkg/http/metrics_handler.hpp"

#include <zlib.h>

#include "pkg/metrics/exposition.hpp"
#include "pkg/metrics/negotiate.hpp"
#include "pkg/platform/text.hpp"

namespace orv::http {
namespace {

void errorResponse(Response& response, const std::string& text) {
  response.status = 500;
  response.headers.clear();
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body = "An error has occurred while serving metrics:\n\n" + text + "\n";
}

// One zlib stream per thread, reset for each body: setting a stream up
// costs far more than compressing a few hundred bytes.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }

  // A failed setup leaves ready_ false, so the next call tries it again; a compression that fails
  // midway is cleared by the next call's reset.
  std::optional<std::string> compress(std::string_view data) {
    if (!ready_) {
      // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
      ready_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    } else if (deflateReset(&zs_) != Z_OK) {
      return std::nullopt;
    }
    if (!ready_) return std::nullopt;
    // deflateBound gives an upper limit for the output, so one deflate call with Z_FINISH has room
    // to end the stream; the string is cut to the real length afterwards.
    std::string out(deflateBound(&zs_, static_cast<uLong>(data.size())), '\0');
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    out.resize(zs_.total_out);
    return out;
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

}  // namespace

// For "deflate, gzip" the first pass sees "deflate" and drops it with its comma; the second trims
// " gzip" and matches. With no comma left, substr(0, npos) takes the whole remainder.
bool acceptsGzip(std::string_view acceptEncoding) {
  for (;;) {
    const size_t comma = acceptEncoding.find(',');
    const std::string_view element = platform::trimSpace(acceptEncoding.substr(0, comma));
    if (element == "gzip" || element.starts_with("gzip;")) return true;
    if (comma == std::string_view::npos) return false;
    acceptEncoding.remove_prefix(comma + 1);
  }
}

std::optional<std::string> gzip(std::string_view data) {
  thread_local Deflater deflater;
  return deflater.compress(data);
}

Handler ExpositionHandler(const metrics::Gatherer& gatherer) {
  return [&gatherer](const Request& request, Response& response) {
    metrics::Gathered gathered = gatherer.Gather();
    // Checked before anything is encoded, so families that come along with an error are not sent.
    if (gathered.error) return errorResponse(response, gathered.error->text());

    metrics::Negotiated negotiated = metrics::Negotiate(request.accept);
    response.set("Content-Type", std::move(negotiated.contentType));
    response.body = metrics::Encode(negotiated.format, gathered.families);
    if (acceptsGzip(request.acceptEncoding)) {
      // Should zlib fail, the body goes out as it is, unlabelled.
      if (auto zipped = gzip(response.body)) {
        response.set("Content-Encoding", "gzip");
        response.body = std::move(*zipped);
      }
    }
  };
}

}  // namespace orv::http
