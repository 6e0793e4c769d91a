// What the fuzz targets share: the input as text, and a check that ends the run with the
// condition that failed, so that libFuzzer keeps the input and the corpus replay fails on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace varnel::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first "\n": two texts for targets that take a pair.
inline std::pair<std::string_view, std::string_view> split_pair(std::string_view input) {
  const auto nl = input.find('\n');
  if (nl == std::string_view::npos)
    return {input, {}};
  return {input.substr(0, nl), input.substr(nl + 1)};
}

}  // namespace varnel::fuzz
