// What the fuzz targets share: a check that ends the process with a message
// when an invariant breaks, so that libFuzzer (or the seed replay under
// CTest) reports the input that broke it.

#ifndef FUZZ_FUZZ_CHECK_H_
#define FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

// Aborts with the failed condition and where it stands when `condition` is
// false. Unlike assert it holds in every build type.
#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

#endif  // FUZZ_FUZZ_CHECK_H_
