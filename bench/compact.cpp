// The compact sets beside Make and std::set: the plain sets' benchmarks (mem, add, union_, inter,
// diff, memory), and besides, a walk over every element and the build from sorted keys, each
// with Make's beside it, and the heap a set built from sorted keys takes.
#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include <avlset/compact.hpp>
#include <avlset/tree.hpp>

#include "bench.hpp"

namespace bench {
namespace {

using compact_set =
    avlset_module<Tree::Make_compact<test::int_order>, Tree::Make_compact<counted_int_order>>;

// n distinct keys in increasing order.
const keys& sorted_keys() {
  static const keys k = [] {
    keys k = test::random_keys(static_cast<std::size_t>(n), 2 * n, 1);
    std::ranges::sort(k);
    k.erase(std::unique(k.begin(), k.end()), k.end());
    return k;
  }();
  return k;
}

// Every element in increasing order, through the iterators, summed so that none is skipped.
template <class C>
void iterate(benchmark::State& state) {
  const auto& s = operands<C>(state.range(0), state.range(0)).first;
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::int64_t x : s)
      sum += x;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class C>
void of_sorted(benchmark::State& state) {
  const keys& k = sorted_keys();
  for (auto _ : state) {
    auto built = C::Set::of_sorted(k);
    benchmark::DoNotOptimize(built);
    state.PauseTiming();
    { [[maybe_unused]] const auto dropped = std::move(built); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k.size()));
}

// Heap bytes per element of a set built from sorted keys, on a thread of its own as in memory.
template <class C>
void memory_sorted(benchmark::State& state) {
  const keys& k = sorted_keys();
  double bytes = 0;
  std::thread([&] {
    const std::size_t before = heap_in_use();
    for (auto _ : state) {
      auto s = C::Set::of_sorted(k);
      bytes = static_cast<double>(heap_in_use() - before) / static_cast<double>(k.size());
      benchmark::DoNotOptimize(s);
    }
  }).join();
  state.counters["bytes_per_element"] = bytes;
}

template <class C>
void register_walks(const std::string& name) {
  benchmark::RegisterBenchmark(("iterate/" + name).c_str(), iterate<C>)
      ->Unit(benchmark::kMillisecond)
      ->Arg(n);
  reads_operands(name, "iterate/" + name + "/" + std::to_string(n));
  benchmark::RegisterBenchmark(("of_sorted/" + name + "_sorted_keys").c_str(), of_sorted<C>)
      ->Unit(benchmark::kMillisecond)
      ->Arg(n);
}

}  // namespace

void register_compact() {
  register_set<compact_set>("compact");
  register_walks<compact_set>("compact");
  register_walks<avlset<Tree::sharable_memory>>("avlset");
  benchmark::RegisterBenchmark("memory/compact_sorted", memory_sorted<compact_set>)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Arg(n);
}

}  // namespace bench
