// The sized and augmented sets of n: rank and nth against libstdc++'s order-statistics tree,
// and the summary of a key range against mem on the same set. Their union_, inter, diff and add
// run beside Make's, with the other sets' benchmarks.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include <avlset/augmented.hpp>

#include "bench.hpp"

namespace bench {
namespace {

// The sets whose nodes keep their subtree's size, of the default policy.
using sized_avlset =
    avlset_module<Tree::Make_sized<test::int_order>, Tree::Make_sized<counted_int_order>>;

// libstdc++'s red-black tree whose nodes keep their subtree's size, from its policy-based data
// structures: what rank and nth are measured against.
struct order_statistics_tree {
  using set =
      __gnu_pbds::tree<std::int64_t, __gnu_pbds::null_type, std::less<std::int64_t>,
                       __gnu_pbds::rb_tree_tag, __gnu_pbds::tree_order_statistics_node_update>;
  static std::size_t rank(const set& s, std::int64_t k) { return s.order_of_key(k); }
  static std::int64_t nth(const set& s, std::size_t i) { return *s.find_by_order(i); }
};

// The sized set and the order-statistics tree of the same keys, each built by inserting them one
// at a time in the same order, together at the first request, for the same reason as operands.
struct ranked_sets {
  explicit ranked_sets(const keys& k) : sized(sized_avlset::build(k)) {
    for (std::int64_t x : k)
      ordered.insert(x);
  }
  sized_avlset::set sized;
  order_statistics_tree::set ordered;
};

const ranked_sets& ranked() {
  static const ranked_sets sets(test::random_keys(static_cast<std::size_t>(n), 2 * n, 1));
  return sets;
}

template <class C>
const typename C::set& ranked_set() {
  if constexpr (std::same_as<C, order_statistics_tree>) {
    return ranked().ordered;
  } else {
    return ranked().sized;
  }
}

// The ranks of mem's random keys.
template <class C>
void rank(benchmark::State& state) {
  const auto& s = ranked_set<C>();
  queries(state, probes(n), [&s](std::int64_t k) { return C::rank(s, k); });
}

// The elements at every position, in random order.
template <class C>
void nth(benchmark::State& state) {
  const auto& s = ranked_set<C>();
  const keys positions = test::random_keys(static_cast<std::size_t>(n), n, 13);
  queries(state, positions,
          [&s](std::int64_t i) { return C::nth(s, static_cast<std::size_t>(i)); });
}

// The summary that the augmented set keeps: the sum of the elements.
struct element_sum {
  using value = std::int64_t;
  static value of(std::int64_t x) { return x; }
  static value combine(value a, value b) { return a + b; }
  static value identity() { return 0; }
};
using Summed = Tree::Make_augmented<test::int_order, element_sum>;

const Summed::tree& summed_set() {
  static const Summed::tree s =
      test::build<Summed>(test::random_keys(static_cast<std::size_t>(n), 2 * n, 1));
  return s;
}

// The sums of n random key ranges [lo, hi): lo and hi drawn uniformly from 0 to 2n, the bounds of
// the set's universe [0, 2n), again when equal, and put in order. A range then spans a third of
// the universe on average, about n/3 elements, and any width from one key to the whole set; the
// walk goes down to where lo and hi part, then down a path on either side, whatever the width.
void summed_range(benchmark::State& state) {
  const auto& s = summed_set();
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  std::mt19937_64 random(11);
  std::uniform_int_distribution<std::int64_t> bound(0, 2 * n);
  while (ranges.size() < static_cast<std::size_t>(n)) {
    const std::int64_t a = bound(random), b = bound(random);
    if (a != b) ranges.emplace_back(std::min(a, b), std::max(a, b));
  }
  queries(state, ranges, [&s](const auto& r) { return Summed::aug_range(r.first, r.second, s); });
}

// mem's random lookups on the same set: what aug_range is measured against.
void summed_mem(benchmark::State& state) {
  const auto& s = summed_set();
  queries(state, probes(n), [&s](std::int64_t k) { return Summed::mem(k, s) ? 1 : 0; });
}

}  // namespace

void register_sized_and_augmented() {
  // Beside Make's: combining two sets of n, and building one by add, in the same processes; their
  // operands built apart from the others' (see operands).
  register_combining_at<sized_avlset>("avlset_sized", {n});
  benchmark::RegisterBenchmark("add/avlset_sized", add<sized_avlset>)
      ->Unit(benchmark::kMillisecond)
      ->Arg(n);
  // The queries' minimum time is tools/bench's to give: a quick run gives them less.
  const auto query = [](const char* name, auto run) {
    benchmark::RegisterBenchmark(name, run)->Arg(n);
  };
  query("rank/avlset_sized", rank<sized_avlset>);
  query("rank/pbds", rank<order_statistics_tree>);
  query("nth/avlset_sized", nth<sized_avlset>);
  query("nth/pbds", nth<order_statistics_tree>);
  query("aug_range/avlset_sum", summed_range);
  query("aug_range/mem", summed_mem);
}

}  // namespace bench
