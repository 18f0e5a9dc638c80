#pragma once
// "/debug/vars": the process's command line and memory figures as JSON.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/router.hpp"

namespace orv::http {

// Answers every method with {"cmdline": [...], "memstats": {...}}; the
// arguments are JSON strings, bytes that are not UTF-8 written as U+FFFD.
// memstats members: rss_bytes and vsize_bytes (/proc/self/statm),
// heap_inuse_bytes and heap_free_bytes (mallinfo2), threads and open_fds
// (entries of /proc/self/task and /proc/self/fd).
Handler DebugVarsHandler(std::vector<std::string> cmdline);

// Puts "/debug/vars" on `router`.
void HandleDebugVars(Router& router, std::vector<std::string> cmdline);

}  // namespace orv::http
