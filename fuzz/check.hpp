#pragma once
// A property that must hold for every input: a failure is reported and the
// process aborts, which libFuzzer records as a finding with its input.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, ...)                                                          \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      __VA_OPT__(std::fprintf(stderr, __VA_ARGS__); std::fputc('\n', stderr);)         \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)
