// What the tests and the benchmarks both build sets from: orderings, random keys and a builder.
// test_support.hpp adds what needs GoogleTest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

namespace test {

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

struct int_order {
  using element = std::int64_t;
  static int compare(element a, element b) { return three_way(a, b); }
};

// Elements that carry a tag which the ordering ignores: two elements with the same key are equal
// for the set, and the tag tells which of them a result kept.
struct keyed {
  int key;
  int tag;
  friend bool operator==(const keyed&, const keyed&) = default;
};
inline std::ostream& operator<<(std::ostream& out, const keyed& e) {
  return out << e.key << '/' << e.tag;
}
struct key_order {
  using element = keyed;
  static int compare(const keyed& a, const keyed& b) { return three_way(a.key, b.key); }
};

// An ordering that records every comparison, in call order, as (first, second).
struct recorded_order {
  using element = int;
  static inline std::vector<std::pair<int, int>> calls;
  static int compare(int a, int b) {
    calls.emplace_back(a, b);
    return three_way(a, b);
  }
};

// count distinct keys drawn at random from [0, universe), in random order.
inline std::vector<std::int64_t> random_keys(std::size_t count, std::int64_t universe,
                                             std::uint64_t seed) {
  std::vector<std::int64_t> keys(static_cast<std::size_t>(universe));
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
  keys.resize(std::min(count, keys.size()));
  return keys;
}

// The set of keys, built by adding them one at a time, as a program that collects them would.
template <class Set, class Keys>
typename Set::tree build(const Keys& keys) {
  typename Set::tree s = Set::empty;
  for (const auto& k : keys)
    s = Set::add(k, s);
  return s;
}

}  // namespace test
