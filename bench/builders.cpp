// Builders: a set built one element at a time by Set::builder, and by the compact sets' builder,
// and emptied again, against std::set's insert and erase on the same keys. Each run builds and
// drops a whole set; emptying is timed from a set that the builder alone holds, and the keys are
// removed in another order than they were added.
#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <avlset/compact.hpp>
#include <avlset/tree.hpp>

#include "bench.hpp"

namespace bench {
namespace {

template <class S>
void builder_add(benchmark::State& state) {
  const auto size = state.range(0);
  const keys k = test::random_keys(static_cast<std::size_t>(size), 2 * size, 1);
  for (auto _ : state) {
    typename S::builder b;
    for (const std::int64_t x : k)
      b.add(x);
    benchmark::DoNotOptimize(b.persistent());
  }
  state.SetItemsProcessed(state.iterations() * size);
}

void std_insert(benchmark::State& state) {
  const auto size = state.range(0);
  const keys k = test::random_keys(static_cast<std::size_t>(size), 2 * size, 1);
  for (auto _ : state) {
    std::set<std::int64_t> s;
    for (const std::int64_t x : k)
      s.insert(x);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * size);
}

// The keys of random_keys(size, 2 * size, 1) in another order.
keys reordered(std::int64_t size) {
  keys k = test::random_keys(static_cast<std::size_t>(size), 2 * size, 1);
  std::shuffle(k.begin(), k.end(), std::mt19937_64(5));
  return k;
}

template <class S>
void builder_remove(benchmark::State& state) {
  const auto size = state.range(0);
  const keys k = test::random_keys(static_cast<std::size_t>(size), 2 * size, 1);
  const keys out = reordered(size);
  for (auto _ : state) {
    state.PauseTiming();
    typename S::builder b;
    for (const std::int64_t x : k)
      b.add(x);
    state.ResumeTiming();
    for (const std::int64_t x : out)
      b.remove(x);
    benchmark::DoNotOptimize(b.persistent());
  }
  state.SetItemsProcessed(state.iterations() * size);
}

void std_erase(benchmark::State& state) {
  const auto size = state.range(0);
  const keys k = test::random_keys(static_cast<std::size_t>(size), 2 * size, 1);
  const keys out = reordered(size);
  for (auto _ : state) {
    state.PauseTiming();
    std::set<std::int64_t> s;
    for (const std::int64_t x : k)
      s.insert(x);
    state.ResumeTiming();
    for (const std::int64_t x : out)
      s.erase(x);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * size);
}

}  // namespace

void register_builders() {
  const auto timed = [](const char* name, void (*run)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, run)->Unit(benchmark::kMillisecond)->Arg(n)->Arg(cached_n);
  };
  using Compact = Tree::Make_compact<test::int_order>;
  timed("builder_add/avlset", builder_add<Set>);
  timed("builder_add/compact", builder_add<Compact>);
  timed("builder_add/std", std_insert);
  timed("builder_remove/avlset", builder_remove<Set>);
  timed("builder_remove/compact", builder_remove<Compact>);
  timed("builder_remove/std", std_erase);
}

}  // namespace bench
