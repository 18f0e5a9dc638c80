/*
 * Sends GET and POST for "/debug/vars" through a Router and checks the body twice: as raw bytes
 * for framing and string escaping, then as parsed JSON for the memory figures.
 */
#include "pkg/http/debug_vars.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orv::http {
namespace {

TEST(DebugVars, FramingCmdlineAndMemstats) {
  Router router;
  HandleDebugVars(router, {"/usr/bin/agent", "-poll_interval=1s", "quote\"d\\\n\x01", "caf\xc3\xa9\xff"});
  for (const char* method : {"GET", "POST"}) {
    Response r;
    router.Serve(Request{method, "/debug/vars", "", ""}, r);
    EXPECT_EQ(200u, r.status);
    EXPECT_EQ("application/json; charset=utf-8", r.get("Content-Type"));
    const std::string head =
        "{\n\"cmdline\": "
        "[\"/usr/bin/agent\",\"-poll_interval=1s\",\"quote\\\"d\\\\\\n\\u0001\",\"caf\xc3\xa9\\ufffd\"],\n"
        "\"memstats\": {";
    EXPECT_EQ(head, r.body.substr(0, head.size()));
    EXPECT_TRUE(r.body.ends_with("}\n}\n")) << r.body;

    auto json = nlohmann::ordered_json::parse(r.body);
    ASSERT_EQ(2u, json.size());
    EXPECT_EQ("cmdline", json.begin().key());
    const auto& mem = json["memstats"];
    for (const char* key : {"rss_bytes", "vsize_bytes", "heap_inuse_bytes", "heap_free_bytes", "threads", "open_fds"}) {
      ASSERT_TRUE(mem.contains(key)) << key;
    }
    EXPECT_GT(mem["rss_bytes"].get<long long>(), 0);
    // Resident pages are part of the mapped address space, so the virtual size cannot be the
    // smaller figure.
    EXPECT_GE(mem["vsize_bytes"].get<long long>(), mem["rss_bytes"].get<long long>());
    EXPECT_GE(mem["threads"].get<int>(), 1);
    EXPECT_GE(mem["open_fds"].get<int>(), 3);
  }
}

}  // namespace
}  // namespace orv::http
