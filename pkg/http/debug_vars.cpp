/*
 * Serves a JSON page of the process's command line and memory, thread and descriptor figures; the
 * command line is encoded once when the handler is made, the figures are read afresh for each
 * request.
 */
#include "pkg/http/debug_vars.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/platform/quote.hpp"

namespace orv::http {
namespace {

// Errors go to `ec` instead of being thrown: a directory that can't be opened counts as 0, and a
// failure midway ends the count with what was reached.
size_t countEntries(const char* dir) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::string memstats() {
  long pages = 0, residentPages = 0;
  // The first two fields of statm are total and resident size in pages, hence the scaling below:
  // 300 pages of 4096 bytes give 1228800. If the read fails, both stay 0.
  std::ifstream("/proc/self/statm") >> pages >> residentPages;
  const auto pageSize = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
  const struct mallinfo2 mi = mallinfo2();
  // The iterator's own descriptor is counted in /proc/self/fd.
  const size_t fds = countEntries("/proc/self/fd");
  // Ten entries in the fd listing are reported as 9; the guard keeps a failed listing at 0 instead
  // of wrapping the unsigned count.
  return fmt::format(
      R"({{"rss_bytes":{},"vsize_bytes":{},"heap_inuse_bytes":{},"heap_free_bytes":{},"threads":{},"open_fds":{}}})",
      static_cast<unsigned long long>(residentPages) * pageSize, static_cast<unsigned long long>(pages) * pageSize,
      mi.uordblks, mi.fordblks, countEntries("/proc/self/task"), fds > 0 ? fds - 1 : 0);
}

}  // namespace

// No arguments give `[]`, two give `["a","b"]`; the handler owns the finished text, so it doesn't
// depend on `cmdline` afterwards.
Handler DebugVarsHandler(std::vector<std::string> cmdline) {
  std::string args = "[";
  for (size_t i = 0; i < cmdline.size(); ++i) {
    if (i > 0) args += ',';
    platform::appendJsonString(args, cmdline[i]);
  }
  args += ']';
  return [args = std::move(args)](const Request&, Response& response) {
    response.set("Content-Type", "application/json; charset=utf-8");
    response.body = "{\n\"cmdline\": " + args + ",\n\"memstats\": " + memstats() + "\n}\n";
  };
}

void HandleDebugVars(Router& router, std::vector<std::string> cmdline) {
  router.Handle("/debug/vars", DebugVarsHandler(std::move(cmdline)));
}

}  // namespace orv::http
