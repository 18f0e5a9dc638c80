/*
 * Tests the metrics handler from its helpers outward: Accept-Encoding matching, gzip round trips,
 * then whole responses. The fixture fills a registry with three gauges and calls the handler
 * directly as a function, with no router or socket. Expected bodies come from the same Negotiate
 * and Encode calls the handler makes, so these tests check how the pieces are joined; promtool
 * judges the text format itself.
 */
#include "pkg/http/metrics_handler.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "pkg/metrics/exposition.hpp"
#include "pkg/metrics/text.hpp"
#include "test/support/gzip.hpp"
#include "test/support/scratch.hpp"

namespace orv::http {
namespace {

using testsupport::gunzip;

TEST(AcceptsGzip, Table) {
  struct Case {
    const char* header;
    bool gzip;
  };
  // Matching is case-sensitive and trims only the ends of an element: "gzip ;q=1" fails because
  // the space sits before the semicolon, where trimming does not reach. ",,," splits into four
  // empty elements, none of which matches.
  for (const Case& c :
       {Case{"gzip", true}, Case{"  gzip  ", true}, Case{"gzip;q=0", true}, Case{"gzip;q=1.0", true},
        Case{"deflate, gzip", true}, Case{"deflate,gzip;q=0.5", true}, Case{"br,\tgzip\t", true}, Case{"", false},
        Case{"x-gzip", false}, Case{"GZIP", false}, Case{"deflate", false}, Case{"gzip ;q=1", false},
        Case{"gzipper", false}, Case{"*", false}, Case{"identity, deflate;q=0.5", false}, Case{",,,", false}}) {
    EXPECT_EQ(c.gzip, acceptsGzip(c.header)) << "[" << c.header << "]";
  }
}

TEST(Gzip, RoundTrips) {
  for (std::string data : {std::string(), std::string("a"), std::string(100000, 'x')}) {
    auto zipped = gzip(data);
    ASSERT_TRUE(zipped);
    // A gzip member has at least a 10-byte header and an 8-byte trailer, even for empty input.
    ASSERT_GE(zipped->size(), 18u);
    EXPECT_EQ("\x1f\x8b", zipped->substr(0, 2));
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 100000 characters.
    EXPECT_TRUE(data == gunzip(*zipped, 1 << 20)) << data.size();
  }
}

// Returns a family together with an error, so a handler that ignored the error would have
// something to encode and answer 200.
class FailingGatherer : public metrics::Gatherer {
 public:
  metrics::Gathered Gather() const override {
    return {{{"a", "b", 1}}, platform::Error("collected metric \"a\" was collected before")};
  }
};

class ExpositionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [name, value] : {std::pair{"vaz_stuck_on_colour", 1234567.0}, std::pair{"vaz_ssh_tunnel_status", 1.0},
                               std::pair{"vaz_cefclient_processes", 3.0}}) {
      auto g = std::make_shared<metrics::Gauge>(name, std::string("Help of ") + name);
      g->Set(value);
      ASSERT_TRUE(registry_.Register(g));
    }
  }

  Response serve(const metrics::Gatherer& gatherer, const char* method, const char* accept,
                 const char* acceptEncoding) {
    Response r;
    ExpositionHandler(gatherer)(Request{method, "/metrics", accept, acceptEncoding}, r);
    return r;
  }

  metrics::Registry registry_;
};

TEST_F(ExpositionHandlerTest, FormatAndEncodingForAnyMethod) {
  const std::string delimited =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  // The gauges do not change after SetUp, so one gathering serves as the expected value for every
  // combination below.
  const auto families = registry_.Gather().families;
  for (const char* method : {"GET", "POST", "HEAD", "PUT"}) {
    for (const char* encoding : {"", "gzip"}) {
      for (const std::string& accept : {std::string(), delimited}) {
        // HEAD gets the full body here like the other methods: the handler does not look at the
        // method.
        Response r = serve(registry_, method, accept.c_str(), encoding);
        const auto n = metrics::Negotiate(accept);
        EXPECT_EQ(200u, r.status);
        EXPECT_EQ(n.contentType, r.get("Content-Type"));
        // *encoding is the string's first character, so it is false just for "".
        EXPECT_EQ(*encoding ? "gzip" : "", r.get("Content-Encoding"));
        const std::optional<std::string> body = *encoding ? gunzip(r.body, 1 << 20) : r.body;
        EXPECT_EQ(metrics::Encode(n.format, families), body) << method << accept;
      }
    }
  }
}

TEST_F(ExpositionHandlerTest, EmptyRegistryAnswersAnEmptyBody) {
  metrics::Registry empty;
  Response r = serve(empty, "GET", "", "");
  EXPECT_EQ(200u, r.status);
  EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8; escaping=values", r.get("Content-Type"));
  EXPECT_EQ("", r.body);
}

TEST_F(ExpositionHandlerTest, GatheringErrorAnswers500Uncompressed) {
  Response r = serve(FailingGatherer(), "GET", "", "gzip");
  EXPECT_EQ(500u, r.status);
  // Comparing the whole header list also proves that no Content-Encoding was added, though the
  // request accepts gzip.
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain; charset=utf-8"},
                                                              {"X-Content-Type-Options", "nosniff"}}),
            r.headers);
  EXPECT_EQ("An error has occurred while serving metrics:\n\ncollected metric \"a\" was collected before\n", r.body);
}

TEST_F(ExpositionHandlerTest, TextBodyPassesPromtool) {
  const testsupport::ScratchDir dir;
  const std::string path = dir.path("exposition.prom");
  testsupport::writeFile(path, serve(registry_, "GET", "", "").body);
  // Needs promtool on the PATH; without it the shell exits non-zero and the test fails. 2>&1
  // brings its complaints into the output shown on failure.
  const std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string output;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  EXPECT_EQ(0, pclose(p)) << output;
}

}  // namespace
}  // namespace orv::http
