#pragma once
// Stack traces of logging calls: the return addresses are taken at the call,
// and turned into frames by a debug-information reader that is opened for
// one trace and closed right after it. Only a bounded cache of frames stays.

#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::log::detail {

// The calls that led to a logging call, from the caller outward to main or to
// the start of its thread: "function\n\tfile:line" per frame, joined by line
// feeds. `callSite` is the return address into the code that called the
// logging layer; the frames before it are the layer's own and left out. The
// first frame is always `caller`'s position, so the trace is never empty,
// even for a binary without debug information. Thread-safe.
std::string stackTrace(const std::source_location& caller, const void* callSite);

// ---------------------------------------------------------------------------
// The parts of stackTrace, for tests.

// One call; an empty function or file is unknown, and line 0 goes with an
// empty file.
struct Frame {
  std::string function;
  std::string file;
  unsigned line = 0;
  bool operator==(const Frame&) const = default;
};

// Every call that one code address stands for, innermost first: where the
// compiler inlined a function into its caller, one address holds both calls.
using Calls = std::vector<Frame>;

// Where the logging call was made, as std::source_location gives it.
struct CallerPosition {
  std::string_view function;
  std::string_view file;
  unsigned line = 0;
};

// The trace text for the calls at each return address from the call site
// outward: the logging layer's own leading frames are skipped; the first
// frame left takes `caller`'s position (and its name as well when the calls
// have no source, as in a stripped binary); the walk ends after main;
// trailing frames without a source (a thread library's start-up) are
// dropped; an unknown name or file is written "??".
std::string formatTrace(const CallerPosition& caller, std::span<const Calls* const> chain);

// The number of addresses whose calls are kept for later traces; at most
// kCachedAddresses.
inline constexpr size_t kCachedAddresses = 256;
size_t cachedAddresses();

}  // namespace orv::log::detail
