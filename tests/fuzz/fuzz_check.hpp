// The one way a fuzz harness reports a broken promise of the code under test: the condition and
// what was expected go to standard error, then abort() makes libFuzzer keep the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ZT_FUZZ_CHECK(cond, what)                                                            \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "fuzz check failed: %s (%s) at %s:%d\n", what, #cond, __FILE__, __LINE__); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)
