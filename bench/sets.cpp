// The plain sets of the default policy, and the floor of a union on their trees.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <avlset/tree.hpp>

#include "bench.hpp"

namespace bench {
namespace {

// The floor of a union that builds its result whole, on the very trees union_ is measured on:
// reading both in order, merging them into a vector reserved and written before, and building the
// balanced tree of the result, with no comparison or allocation to spare. union_ itself may come
// in under it: it shares the subtrees it does not walk into instead of building them again, and
// reads ahead as it walks down, where the in-order walk here reads one node after another.
void union_floor(benchmark::State& state) {
  using C = avlset<Tree::sharable_memory>;
  const auto& [a, b] = operands<C>(state.range(0), state.range(1));
  std::vector<std::int64_t> merged(C::Set::cardinal(a) + C::Set::cardinal(b));
  for (auto _ : state) {
    auto out = merged.begin();
    auto i = a.begin(), j = b.begin();
    const auto a_end = a.end(), b_end = b.end();
    while (i != a_end && j != b_end) {
      if (*i < *j) {
        *out++ = *i++;
      } else if (*j < *i) {
        *out++ = *j++;
      } else {
        *out++ = *j++;
        ++i;
      }
    }
    out = std::copy(j, b_end, std::copy(i, a_end, out));
    benchmark::DoNotOptimize(
        Tree::detail::build_balanced<std::int64_t, Tree::sharable_memory>(merged.begin(), out));
  }
}

}  // namespace

void register_avlset() { register_set<avlset<Tree::sharable_memory>>("avlset"); }

void register_union_floor() {
  benchmark::RegisterBenchmark("union/floor", union_floor)
      ->Unit(benchmark::kMillisecond)
      ->Args({n, n})
      ->Args({cached_n, cached_n});
}

}  // namespace bench
