/*
 * Checks the router with a table of request targets: each row builds a fresh Response, serves it,
 * and expects either the body of the matching handler or the complete 404 answer.
 */
#include "pkg/http/router.hpp"

#include <gtest/gtest.h>

namespace orv::http {
namespace {

TEST(Router, ExactPathsAndTheNotFoundAnswer) {
  Router router;
  router.Handle("/metrics", [](const Request&, Response& r) { r.body = "metrics"; });
  router.Handle("/debug/vars", [](const Request&, Response& r) { r.body = "first"; });
  router.Handle("/debug/vars", [](const Request&, Response& r) { r.body = "vars"; });  // replaces
  struct Case {
    const char* target;
    const char* body;  // nullptr: 404
  };
  for (const Case& c : {Case{"/metrics", "metrics"}, Case{"/metrics?x=1&y", "metrics"}, Case{"/debug/vars", "vars"},
                        Case{"/metrics/", nullptr}, Case{"/", nullptr}, Case{"/debug", nullptr},
                        Case{"/debug/vars/", nullptr}, Case{"/Metrics", nullptr}, Case{"metrics", nullptr},
                        Case{"//metrics", nullptr}, Case{"", nullptr}, Case{"http://host/metrics", nullptr}}) {
    Response r;
    router.Serve(Request{"GET", c.target, "", ""}, r);
    if (c.body) {
      EXPECT_EQ(200u, r.status) << c.target;
      EXPECT_EQ(c.body, r.body) << c.target;
      continue;
    }
    EXPECT_EQ(404u, r.status) << c.target;
    EXPECT_EQ("404 page not found\n", r.body) << c.target;
    // Compares the full list, so both the order of the headers and the absence of others count.
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain; charset=utf-8"},
                                                                {"X-Content-Type-Options", "nosniff"}}),
              r.headers)
        << c.target;
  }
}

}  // namespace
}  // namespace orv::http
