// The fuzz targets' assertion: it holds in every build type and names the
// broken invariant (file, line, expression) before the crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define check(ok)                                                                \
  do {                                                                           \
    if (!(ok)) {                                                                 \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #ok);              \
      std::abort();                                                              \
    }                                                                            \
  } while (0)
