// The sets against libstdc++'s std::set, side by side: int64_t elements, random keys, fixed
// seeds, every set-up outside the timed region. tools/bench runs each comparison in a process of
// its own, so that none starts from the allocator state that another one left behind.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <avlset/tree.hpp>

namespace {

struct by_value {
  using element = std::int64_t;
  static int compare(element a, element b) { return a < b ? -1 : (a > b ? 1 : 0); }
};
using Set = Tree::Make<by_value>;

// The same ordering, counting its calls. Sets depend on the element type alone, so its module
// works on the very trees built by Set.
struct counted_by_value {
  using element = std::int64_t;
  static inline std::int64_t calls = 0;
  static int compare(element a, element b) {
    ++calls;
    return by_value::compare(a, b);
  }
};
using std_set = std::set<std::int64_t>;

constexpr std::int64_t n = 1'000'000;

// count distinct keys drawn at random from [0, universe), in random order.
std::vector<std::int64_t> random_keys(std::int64_t count, std::int64_t universe,
                                      std::uint64_t seed) {
  std::vector<std::int64_t> all(static_cast<std::size_t>(universe));
  std::iota(all.begin(), all.end(), 0);
  std::mt19937_64 random(seed);
  std::shuffle(all.begin(), all.end(), random);
  all.resize(static_cast<std::size_t>(count));
  return all;
}

Set::tree avlset_of(const std::vector<std::int64_t>& keys) {
  Set::tree s = Set::empty;
  for (std::int64_t k : keys)
    s = Set::add(k, s);
  return s;
}

// Two sets of each size, their keys drawn from twice as many, so that about half of the smaller
// one is in the larger one.
struct operands {
  std::vector<std::int64_t> large_keys, small_keys;
  Set::tree large, small;
  std_set large_std, small_std;
  std::vector<std::int64_t> large_sorted, small_sorted;
};

const operands& operands_of(std::int64_t m) {
  static std::vector<std::pair<std::int64_t, operands>> cache;
  for (const auto& [size, ops] : cache) {
    if (size == m) return ops;
  }
  operands ops;
  ops.large_keys = random_keys(n, 2 * n, 1);
  ops.small_keys = random_keys(m, 2 * n, 2 + static_cast<std::uint64_t>(m));
  ops.large = avlset_of(ops.large_keys);
  ops.small = avlset_of(ops.small_keys);
  ops.large_std = std_set(ops.large_keys.begin(), ops.large_keys.end());
  ops.small_std = std_set(ops.small_keys.begin(), ops.small_keys.end());
  ops.large_sorted.assign(ops.large_std.begin(), ops.large_std.end());
  ops.small_sorted.assign(ops.small_std.begin(), ops.small_std.end());
  cache.emplace_back(m, std::move(ops));
  return cache.back().second;
}

// ---- mem against count: random lookups of present keys

void avlset_mem(benchmark::State& state) {
  const operands& ops = operands_of(n);
  std::vector<std::int64_t> probes = random_keys(n, 2 * n, 7);
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    found += Set::mem(probes[i], ops.large) ? 1 : 0;
    i = i + 1 == probes.size() ? 0 : i + 1;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

void std_mem(benchmark::State& state) {
  const operands& ops = operands_of(n);
  std::vector<std::int64_t> probes = random_keys(n, 2 * n, 7);
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    found += ops.large_std.count(probes[i]);
    i = i + 1 == probes.size() ? 0 : i + 1;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

// ---- building a set one element at a time

void avlset_add(benchmark::State& state) {
  const std::vector<std::int64_t> keys = random_keys(n, 2 * n, 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(avlset_of(keys));
  state.SetItemsProcessed(state.iterations() * n);
}

void std_add(benchmark::State& state) {
  const std::vector<std::int64_t> keys = random_keys(n, 2 * n, 1);
  for (auto _ : state) {
    std_set s;
    for (std::int64_t k : keys)
      s.insert(k);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// ---- heap bytes per element of a set built one element at a time

// The allocator's blocks in use, and the node pools' slabs, which come straight from the system.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd + Tree::detail::slab_source::mapped_bytes();
}

template <class Build>
void report_bytes_per_element(benchmark::State& state, Build build) {
  const std::vector<std::int64_t> keys = random_keys(n, 2 * n, 1);
  double bytes = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto s = build(keys);
    bytes = static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes_per_element"] = bytes;
}

// On a thread of its own, whose pool holds no slab yet: a pool keeps its first slab once its sets
// are gone, and a slab kept from an earlier set would go uncounted.
void avlset_memory(benchmark::State& state) {
  std::thread([&] { report_bytes_per_element(state, avlset_of); }).join();
}

void std_memory(benchmark::State& state) {
  report_bytes_per_element(state, [](const std::vector<std::int64_t>& keys) {
    std_set s;
    for (std::int64_t k : keys)
      s.insert(k);
    return s;
  });
}

// ---- union, intersection and difference of a set of n with one of state.range(0)

template <class Combine>
void avlset_combine(benchmark::State& state, Combine combine) {
  const operands& ops = operands_of(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(combine(ops.large, ops.small));
  const double m = static_cast<double>(state.range(0));
  state.counters["m"] = m;
  state.counters["work"] = m * std::log2(static_cast<double>(n) / m + 1);
}

template <class Algorithm>
void std_combine(benchmark::State& state, Algorithm algorithm) {
  const operands& ops = operands_of(state.range(0));
  for (auto _ : state) {
    std_set result;
    algorithm(ops.large_std.begin(), ops.large_std.end(), ops.small_std.begin(),
              ops.small_std.end(), std::inserter(result, result.end()));
    benchmark::DoNotOptimize(result);
  }
  state.counters["m"] = static_cast<double>(state.range(0));
}

template <class Algorithm>
void vector_combine(benchmark::State& state, Algorithm algorithm) {
  const operands& ops = operands_of(state.range(0));
  for (auto _ : state) {
    std::vector<std::int64_t> result;
    result.reserve(ops.large_sorted.size() + ops.small_sorted.size());
    algorithm(ops.large_sorted.begin(), ops.large_sorted.end(), ops.small_sorted.begin(),
              ops.small_sorted.end(), std::back_inserter(result));
    benchmark::DoNotOptimize(result);
  }
  state.counters["m"] = static_cast<double>(state.range(0));
}

using iterator = std_set::const_iterator;
using vector_iterator = std::vector<std::int64_t>::const_iterator;
using set_output = std::insert_iterator<std_set>;
using vector_output = std::back_insert_iterator<std::vector<std::int64_t>>;

void avlset_union(benchmark::State& state) { avlset_combine(state, Set::union_); }
void std_union(benchmark::State& state) {
  std_combine(state, std::set_union<iterator, iterator, set_output>);
}
void vector_union(benchmark::State& state) {
  vector_combine(state, std::set_union<vector_iterator, vector_iterator, vector_output>);
}
void avlset_inter(benchmark::State& state) { avlset_combine(state, Set::inter); }
void std_inter(benchmark::State& state) {
  std_combine(state, std::set_intersection<iterator, iterator, set_output>);
}
void avlset_diff(benchmark::State& state) { avlset_combine(state, Set::diff); }
void std_diff(benchmark::State& state) {
  std_combine(state, std::set_difference<iterator, iterator, set_output>);
}

// union_ of the large set with one small set after another, all of the same size m, so that
// the paths a union walks are not the ones the previous iteration left in the cache.
void avlset_union_scaling(benchmark::State& state) {
  const std::int64_t m = state.range(0);
  const operands& ops = operands_of(n);
  static std::vector<std::pair<std::int64_t, std::vector<Set::tree>>> cache;  // across repetitions
  auto cached =
      std::find_if(cache.begin(), cache.end(), [&](const auto& c) { return c.first == m; });
  if (cached == cache.end()) {
    std::vector<Set::tree> variants;
    for (std::int64_t i = 0; i < std::clamp<std::int64_t>(n / m, 1, 32); ++i) {
      variants.push_back(avlset_of(random_keys(m, 2 * n, 100 + static_cast<std::uint64_t>(i))));
    }
    cache.emplace_back(m, std::move(variants));
    cached = cache.end() - 1;
  }
  const std::vector<Set::tree>& smalls = cached->second;
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Set::union_(ops.large, smalls[next]));
    next = next + 1 == smalls.size() ? 0 : next + 1;
  }
  // The work itself, apart from the memory it waits for: comparisons, counted outside the timing.
  counted_by_value::calls = 0;
  for (const Set::tree& small : smalls)
    Tree::Make<counted_by_value>::union_(ops.large, small);
  const double work = static_cast<double>(m) * std::log2(static_cast<double>(n) / m + 1);
  state.counters["m"] = static_cast<double>(m);
  state.counters["compares_per_work"] =
      static_cast<double>(counted_by_value::calls) / static_cast<double>(smalls.size()) / work;
}

// The sizes of the smaller operand for the scaling curve: 1 to n, four per decade.
void scaling_sizes(benchmark::internal::Benchmark* b) {
  for (double m = 1; m <= static_cast<double>(n) * 1.001; m *= std::sqrt(std::sqrt(10.0))) {
    b->Arg(static_cast<std::int64_t>(std::llround(m)));
  }
}

}  // namespace

BENCHMARK(avlset_memory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(std_memory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(avlset_mem);
BENCHMARK(std_mem);
BENCHMARK(avlset_add)->Unit(benchmark::kMillisecond);
BENCHMARK(std_add)->Unit(benchmark::kMillisecond);
BENCHMARK(avlset_union)->Unit(benchmark::kMillisecond)->Arg(n)->Arg(1000);
BENCHMARK(std_union)->Unit(benchmark::kMillisecond)->Arg(n)->Arg(1000);
BENCHMARK(vector_union)->Unit(benchmark::kMillisecond)->Arg(n);
BENCHMARK(avlset_inter)->Unit(benchmark::kMillisecond)->Arg(n);
BENCHMARK(std_inter)->Unit(benchmark::kMillisecond)->Arg(n);
BENCHMARK(avlset_diff)->Unit(benchmark::kMillisecond)->Arg(n);
BENCHMARK(std_diff)->Unit(benchmark::kMillisecond)->Arg(n);
BENCHMARK(avlset_union_scaling)
    ->Name("scaling_avlset_union")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(scaling_sizes);
BENCHMARK(std_union)
    ->Name("scaling_std_union")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(scaling_sizes);

BENCHMARK_MAIN();
