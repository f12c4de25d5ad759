// What the benchmark's translation units share: the sizes, the plain sets' modules, the operands
// that every contender builds together, the benchmarks written once over the contender, and their
// registration. Each unit registers its contenders' benchmarks; main registers the units in a fixed
// order, which is the order their operands are built in.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <avlset/tree.hpp>

#include "common.hpp"

namespace bench {

using keys = std::vector<std::int64_t>;

// The sizes: a large set, and one small enough that its nodes stay in the cache.
constexpr std::int64_t n = 1'000'000;
constexpr std::int64_t cached_n = 10'000;

// ---- the contenders

// The ordering of test::int_order, counting its calls. A set's type depends on its element and
// memory policy alone, so this module works on the very trees that the measured one builds.
struct counted_int_order {
  using element = std::int64_t;
  static inline std::int64_t calls = 0;
  static int compare(element a, element b) {
    ++calls;
    return test::int_order::compare(a, b);
  }
};

// A set module of the library: Module over test::int_order, and Counted, the same module over
// counted_int_order, which works on Module's very trees.
template <class Module, class Counted>
struct avlset_module {
  using Set = Module;
  using set = typename Set::tree;
  static set build(const keys& k) { return test::build<Set>(k); }
  static bool contains(const set& s, std::int64_t k) { return Set::mem(k, s); }
  static set union_(const set& a, const set& b) { return Set::union_(a, b); }
  static set inter(const set& a, const set& b) { return Set::inter(a, b); }
  static set diff(const set& a, const set& b) { return Set::diff(a, b); }
  static std::int64_t union_compares(const set& a, const set& b) {
    counted_int_order::calls = 0;
    Counted::union_(a, b);
    return counted_int_order::calls;
  }
  // Of the modules whose nodes keep their subtree's size.
  static std::size_t rank(const set& s, std::int64_t k) { return Set::rank(k, s); }
  static std::int64_t nth(const set& s, std::size_t i) { return *Set::nth(i, s); }
};

// The plain sets, under each memory policy.
template <class Memory>
using avlset =
    avlset_module<Tree::Make<test::int_order, Memory>, Tree::Make<counted_int_order, Memory>>;

// ---- operands, built once per contender and size

template <class C>
using operand_pair = std::pair<typename C::set, typename C::set>;

template <class C>
std::map<std::pair<std::int64_t, std::int64_t>, operand_pair<C>>& operand_cache() {
  static std::map<std::pair<std::int64_t, std::int64_t>, operand_pair<C>> cache;
  return cache;
}

// C's set of `size` and its set of `other`, their keys drawn from twice `size`, so that about
// half of the smaller one is in the larger one.
template <class C>
void build_operands(std::int64_t size, std::int64_t other) {
  if (operand_cache<C>().contains({size, other})) return;
  const auto universe = 2 * size;
  auto first = C::build(test::random_keys(static_cast<std::size_t>(size), universe, 1));
  auto second = C::build(test::random_keys(static_cast<std::size_t>(other), universe,
                                           2 + static_cast<std::uint64_t>(other)));
  operand_cache<C>().emplace(std::pair(size, other),
                             operand_pair<C>(std::move(first), std::move(second)));
}

// A contender's build_operands, and the names of its benchmarks that read what it builds.
struct operand_builder {
  std::string contender;
  void (*build)(std::int64_t, std::int64_t);
  std::vector<std::string> readers;
};

// Of every contender but the sized sets, in the order of registration.
inline std::vector<operand_builder> operand_builders;

inline void reads_operands(const std::string& contender, const std::string& benchmark) {
  for (operand_builder& b : operand_builders)
    if (b.contender == contender) b.readers.push_back(benchmark);
}

// Keeps the contenders of which the filter runs a benchmark that reads their operands.
void select_operand_builders(const std::string& filter);

// The first request for a pair of sizes builds that pair for every contender of operand_builders
// that the process runs, in a fixed order. Built one contender at a time as its benchmarks come up
// instead, each contender's operands would come from whatever free lists the runs before had left,
// and the interleaved order would decide which contender gets the fresher memory. The sized sets'
// operands are built at their own first request, after all the others', so that a process that runs
// none of their benchmarks spends no time on them (building a set of 10^6 by add takes seconds):
// their 40-byte nodes come from a pool of their own, which nothing else in these processes draws
// on, so whatever ran before leaves them no free list to come from.
template <class C>
const operand_pair<C>& operands(std::int64_t size, std::int64_t other) {
  if (!operand_cache<C>().contains({size, other})) {
    for (const operand_builder& b : operand_builders)
      b.build(size, other);
    build_operands<C>(size, other);
  }
  return operand_cache<C>().at({size, other});
}

// ---- the benchmarks; state.range(0) is the size of the set

// One query an iteration, on the next of the inputs, round and round. The answers are summed
// (wrapping), so that none can be left out.
template <class Input, class Query>
void queries(benchmark::State& state, const std::vector<Input>& inputs, Query query) {
  std::size_t i = 0;
  std::uint64_t total = 0;
  for (auto _ : state) {
    total += static_cast<std::uint64_t>(query(inputs[i]));
    i = i + 1 == inputs.size() ? 0 : i + 1;
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations());
}

// Keys to look up in a set of `size`, drawn from its universe, so that about half are present.
inline keys probes(std::int64_t size) {
  return test::random_keys(static_cast<std::size_t>(size), 2 * size, 7);
}

// Random lookups.
template <class C>
void mem(benchmark::State& state) {
  const auto size = state.range(0);
  const auto& s = operands<C>(size, size).first;
  queries(state, probes(size), [&s](std::int64_t k) { return C::contains(s, k) ? 1 : 0; });
}

// Building a set one element at a time.
template <class C>
void add(benchmark::State& state) {
  const auto size = state.range(0);
  const keys k = test::random_keys(static_cast<std::size_t>(size), 2 * size, 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(C::build(k));
  state.SetItemsProcessed(state.iterations() * size);
}

// The allocator's blocks in use.
inline std::size_t malloc_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}
// With the node pools' slabs, which come straight from the system.
inline std::size_t heap_in_use() {
  return malloc_in_use() + Tree::detail::slab_source::held_bytes();
}
// With the whole of the regions the slabs are carved from instead: what may be resident, since a
// region marked for huge pages is resident whole once written to.
inline std::size_t heap_reserved() {
  return malloc_in_use() + Tree::detail::slab_source::reserved_bytes();
}

// Heap bytes per element of a set built one element at a time. On a thread of its own, whose pool
// holds no slab yet: a pool keeps its first slab once its sets are gone, and a slab kept from an
// earlier set would go uncounted.
template <class C>
void memory(benchmark::State& state) {
  const auto size = state.range(0);
  const keys k = test::random_keys(static_cast<std::size_t>(size), 2 * size, 1);
  double bytes = 0, reserved = 0, spare = 0, idle = 0, idle_reserved = 0;
  std::thread([&] {
    const std::size_t before = heap_in_use(), reserved_before = heap_reserved();
    for (auto _ : state) {
      auto s = C::build(k);
      bytes = static_cast<double>(heap_in_use() - before) / static_cast<double>(size);
      reserved = (static_cast<double>(heap_reserved()) - static_cast<double>(reserved_before)) /
                 static_cast<double>(size);
      benchmark::DoNotOptimize(s);
      state.PauseTiming();
      // What the thread holds once its sets are gone: right after, its pool keeps the slabs as
      // spares; once emptied again without needing them, the first slab alone.
      s = C::build({});
      spare = static_cast<double>(heap_in_use() - before);
      benchmark::DoNotOptimize(C::build(keys{1}));
      idle = static_cast<double>(heap_in_use() - before);
      idle_reserved = static_cast<double>(heap_reserved()) - static_cast<double>(reserved_before);
      state.ResumeTiming();
    }
  }).join();
  state.counters["bytes_per_element"] = bytes;
  state.counters["spare_bytes"] = spare;
  state.counters["idle_thread_bytes"] = idle;
  state.counters["reserved_bytes_per_element"] = reserved;
  state.counters["idle_thread_reserved_bytes"] = idle_reserved;
}

// A set of state.range(0) with one of state.range(1).
template <class C, auto Combine>
void combine(benchmark::State& state) {
  const auto& [large, small] = operands<C>(state.range(0), state.range(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(Combine(large, small));
}

// union_ of the large set with one set of m after another, so that the paths a union walks are
// not the ones that the previous iteration left in the cache.
template <class C>
void union_scaling(benchmark::State& state) {
  const std::int64_t m = state.range(0);
  const auto& large = operands<C>(n, n).first;
  static std::map<std::int64_t, std::vector<typename C::set>> cache;  // across repetitions
  std::vector<typename C::set>& smalls = cache[m];
  for (std::int64_t i = static_cast<std::int64_t>(smalls.size());
       i < std::clamp<std::int64_t>(n / m, 1, 32); ++i) {
    smalls.push_back(C::build(test::random_keys(static_cast<std::size_t>(m), 2 * n,
                                                100 + static_cast<std::uint64_t>(i))));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(C::union_(large, smalls[next]));
    next = next + 1 == smalls.size() ? 0 : next + 1;
  }
  const double work =
      static_cast<double>(m) * std::log2(static_cast<double>(n) / static_cast<double>(m) + 1);
  state.counters["m"] = static_cast<double>(m);
  // The work itself, apart from the memory it waits for: comparisons, counted outside the timing.
  if constexpr (requires { C::union_compares(large, large); }) {
    std::int64_t compares = 0;
    for (const auto& small : smalls)
      compares += C::union_compares(large, small);
    state.counters["compares_per_work"] =
        static_cast<double>(compares) / static_cast<double>(smalls.size()) / work;
  }
}

// ---- registration

// The sizes of the smaller operand for the scaling curve: 1 to n, four per decade.
inline std::vector<std::int64_t> scaling_sizes() {
  std::vector<std::int64_t> sizes;
  for (double m = 1; m <= static_cast<double>(n) * 1.001; m *= std::sqrt(std::sqrt(10.0)))
    sizes.push_back(static_cast<std::int64_t>(std::llround(m)));
  return sizes;
}

// Of two sets of each of the sizes.
template <class C, auto Combine>
void register_combine(const std::string& op, const std::string& name,
                      const std::vector<std::int64_t>& sizes) {
  auto* registered = benchmark::RegisterBenchmark((op + "/" + name).c_str(), combine<C, Combine>)
                         ->Unit(benchmark::kMillisecond);
  for (std::int64_t size : sizes) {
    registered->Args({size, size});
    reads_operands(name, op + "/" + name + "/" + std::to_string(size) + "/" + std::to_string(size));
  }
}

template <class C>
void register_combining_at(const std::string& name, const std::vector<std::int64_t>& sizes) {
  register_combine<C, &C::union_>("union", name, sizes);
  register_combine<C, &C::inter>("inter", name, sizes);
  register_combine<C, &C::diff>("diff", name, sizes);
}

template <class C>
void register_combining(const std::string& name) {
  operand_builders.push_back({name, build_operands<C>, {}});
  register_combining_at<C>(name, {n, cached_n});
  benchmark::RegisterBenchmark(("union/" + name).c_str(), combine<C, &C::union_>)
      ->Unit(benchmark::kMillisecond)
      ->Args({n, 1000});
  reads_operands(name, "union/" + name + "/" + std::to_string(n) + "/1000");
}

template <class C>
void register_set(const std::string& name) {
  register_combining<C>(name);
  benchmark::RegisterBenchmark(("mem/" + name).c_str(), mem<C>)->Arg(n)->Arg(cached_n);
  for (std::int64_t size : {n, cached_n})
    reads_operands(name, "mem/" + name + "/" + std::to_string(size));
  benchmark::RegisterBenchmark(("add/" + name).c_str(), add<C>)
      ->Unit(benchmark::kMillisecond)
      ->Arg(n)
      ->Arg(cached_n);
  benchmark::RegisterBenchmark(("memory/" + name).c_str(), memory<C>)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Arg(n);
  auto* scaling = benchmark::RegisterBenchmark(("scaling/" + name).c_str(), union_scaling<C>)
                      ->Unit(benchmark::kMicrosecond);
  for (std::int64_t m : scaling_sizes()) {
    scaling->Arg(m);
    reads_operands(name, "scaling/" + name + "/" + std::to_string(m));
  }
}

// The plain sets of the default policy, the one the other modules use.
using Set = Tree::Make<test::int_order>;

// ---- the units' registrations, in the order main calls them

void register_avlset();
void register_builders();
void register_single_thread();
void register_system();
void register_std();
void register_vector();
#ifdef AVLSET_BENCH_ABSL
void register_absl();
#endif
void register_compact();
void register_union_floor();
void register_sized_and_augmented();
void register_changes();
void register_archives();
void register_constructions();
void register_maps();

}  // namespace bench
