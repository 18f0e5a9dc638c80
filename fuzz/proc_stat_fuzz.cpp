// The /proc stat-record parser. Two properties, chosen by the first byte:
//  - any record: the parser accepts exactly what a separate reading of the
//    format accepts, with the same fields, the name running from the first
//    "(" to the last ")";
//  - a record built as the kernel writes it, around any name (")", line
//    feeds and all) and any field values: the parser gives them back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "fuzz/oracles.hpp"
#include "pkg/monitoring/processes/proc.hpp"

namespace {

using orv::processes::parseStat;
using orv::processes::StatRecord;

std::optional<StatRecord> expected(std::string_view record) {
  const size_t open = record.find('(');
  const size_t close = record.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatRecord r;
  r.name = std::string(record.substr(open + 1, close - open - 1));
  std::string_view rest = record.substr(close + 1);
  std::string_view fields[4];
  for (auto& f : fields) {
    if (rest.empty() || rest[0] != ' ') return std::nullopt;
    rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && rest[n] != ' ' && rest[n] != '\n') ++n;
    f = rest.substr(0, n);
    rest.remove_prefix(n);
  }
  if (fields[0].size() != 1) return std::nullopt;
  r.state = fields[0][0];
  const auto ppid = orv::fuzz::decimalInt64(fields[1], false), pgrp = orv::fuzz::decimalInt64(fields[2], false),
             session = orv::fuzz::decimalInt64(fields[3], false);
  if (!ppid || !pgrp || !session) return std::nullopt;
  r.ppid = *ppid;
  r.pgrp = *pgrp;
  r.session = *session;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    const std::string record = in.ConsumeRemainingBytesAsString();
    const auto got = parseStat(record);
    const auto want = expected(record);
    FUZZ_CHECK(got.has_value() == want.has_value(), "accepted: %d, expected: %d", got.has_value(), want.has_value());
    if (got) FUZZ_CHECK(*got == *want);
    return 0;
  }
  StatRecord want;
  const auto pid = in.ConsumeIntegral<uint32_t>();
  want.state = "RSDZTtXxKWPI"[in.ConsumeIntegralInRange<size_t>(0, 11)];
  want.ppid = in.ConsumeIntegral<int64_t>();
  want.pgrp = in.ConsumeIntegral<int64_t>();
  want.session = in.ConsumeIntegral<int64_t>();
  const auto more = in.ConsumeIntegralInRange<int>(0, 48);
  want.name = in.ConsumeRemainingBytesAsString();
  std::string record = std::to_string(pid) + " (" + want.name + ") " + want.state + " " + std::to_string(want.ppid) +
                       " " + std::to_string(want.pgrp) + " " + std::to_string(want.session);
  for (int i = 0; i < more; ++i) record += " " + std::to_string(i * 7919);
  record += "\n";
  const auto got = parseStat(record);
  FUZZ_CHECK(got.has_value(), "%s", record.c_str());
  FUZZ_CHECK(*got == want, "%s", record.c_str());
  return 0;
}
