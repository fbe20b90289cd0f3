// Helpers the benchmark programs share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` of incompressible bytes (xorshift from `seed`).
inline void writeRandomFile(const std::string& path, int64_t bytes, uint64_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<uint64_t> buf(1 << 17);
  uint64_t x = seed | 1;
  while (bytes > 0) {
    for (auto& w : buf) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    size_t n = std::min<int64_t>(bytes, buf.size() * 8);
    std::fwrite(buf.data(), 1, n, f);
    bytes -= n;
  }
  std::fclose(f);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench
