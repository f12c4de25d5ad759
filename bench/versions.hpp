// What the benchmarks of versions and of archives share: a set of n and its versions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <avlset/tree.hpp>

#include "bench.hpp"

namespace bench {

// A set of n random keys and a version k random edits away, for each k: half the edits add a key
// the set lacks, half remove one it holds. Of the plain sets, or of the maps, each key bound to
// itself.
template <class Versions>
struct edited {
  using tree = typename Versions::tree;
  tree base;
  std::vector<std::int64_t> absent;  // keys of the universe [0, 2n) that base lacks

  edited() {
    const keys present = test::random_keys(static_cast<std::size_t>(n), 2 * n, 21);
    base = Versions::build(present);
    std::vector<bool> in(static_cast<std::size_t>(2 * n));
    for (std::int64_t k : present)
      in[static_cast<std::size_t>(k)] = true;
    for (std::int64_t k = 0; k < 2 * n; ++k)
      if (!in[static_cast<std::size_t>(k)]) absent.push_back(k);
    std::shuffle(absent.begin(), absent.end(), std::mt19937_64(22));
  }
  tree version(std::int64_t k) const {
    tree t = base;
    const keys present = test::random_keys(static_cast<std::size_t>(n), 2 * n, 21);
    for (std::int64_t i = 0; i < k; ++i) {
      const auto at = static_cast<std::size_t>(i / 2);
      t = i % 2 == 0 ? Versions::add(absent[absent.size() - 1 - at], t)
                     : Versions::remove(present[at], t);
    }
    return t;
  }
  static const edited& one() {
    static const edited e;
    return e;
  }
};

struct set_versions {
  using Set = Tree::Make<test::int_order>;
  using tree = Set::tree;
  static tree build(const keys& k) { return Set::of(k); }
  static tree add(std::int64_t k, const tree& t) { return Set::add(k, t); }
  static tree remove(std::int64_t k, const tree& t) { return Set::remove(k, t); }
  static auto changes(const tree& a, const tree& b) { return Set::changes(a, b); }
};

}  // namespace bench
