// Checks inside fuzz targets: a property that fails ends the run with the
// condition's text, which libFuzzer reports as a crash with its input.
//
//   ORVENA_FUZZ_CHECK(again == print);
#pragma once

#include <cstdio>
#include <cstdlib>

#define ORVENA_FUZZ_CHECK(condition)                                                       \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (false)
