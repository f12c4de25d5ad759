// The sets against libstdc++'s std::set, and the maps against its std::map, side by side:
// int64_t elements, keys and values, random keys, fixed seeds, every set-up outside the timed
// region. Each benchmark is written once, over the contender: the sets under each memory policy,
// std::set, and for the combining operations a sorted std::vector; the maps and std::map; the
// sized sets beside the plain ones, and for rank and nth, libstdc++'s order-statistics tree. They
// are named operation/contender/size. tools/bench runs each comparison in a process of its own, so
// that none starts from the allocator state that another one left behind.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <avlset/augmented.hpp>
#include <avlset/cereal.hpp>
#include <avlset/map.hpp>
#include <avlset/tree.hpp>

#include "common.hpp"

namespace {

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

// union_, inter and diff by the standard set algorithms over two sorted ranges, into what
// Self::combine makes of them.
template <class Set, class Self>
struct standard_algorithms {
  using set = Set;
  static auto union_(const set& a, const set& b) {
    return Self::combine(a, b, [](auto... args) { return std::set_union(args...); });
  }
  static auto inter(const set& a, const set& b) {
    return Self::combine(a, b, [](auto... args) { return std::set_intersection(args...); });
  }
  static auto diff(const set& a, const set& b) {
    return Self::combine(a, b, [](auto... args) { return std::set_difference(args...); });
  }
};

// Two std::set into a third.
struct std_set : standard_algorithms<std::set<std::int64_t>, std_set> {
  static set build(const keys& k) {
    set s;
    for (std::int64_t x : k)
      s.insert(x);
    return s;
  }
  static bool contains(const set& s, std::int64_t k) { return s.count(k) != 0; }
  template <class Algorithm>
  static set combine(const set& a, const set& b, Algorithm algorithm) {
    set result;
    algorithm(a.begin(), a.end(), b.begin(), b.end(), std::inserter(result, result.end()));
    return result;
  }
};

// Sorted vectors, merged into an output vector reserved and written once before any run, so that
// only the merge is timed: no allocation, no page fault. The result is the merged part of it.
struct sorted_vector : standard_algorithms<std::vector<std::int64_t>, sorted_vector> {
  static set build(const keys& k) {
    set s = k;
    std::sort(s.begin(), s.end());
    if (output().size() < 2 * s.size()) output().assign(2 * s.size(), 0);
    return s;
  }
  template <class Algorithm>
  static std::span<const std::int64_t> combine(const set& a, const set& b, Algorithm algorithm) {
    const auto end = algorithm(a.begin(), a.end(), b.begin(), b.end(), output().begin());
    return {output().data(), static_cast<std::size_t>(end - output().begin())};
  }

 private:
  static set& output() {
    static set written;
    return written;
  }
};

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

// The build_operands of every contender but the sized sets, in the order of registration.
std::vector<void (*)(std::int64_t, std::int64_t)> operand_builders;

// The first request for a pair of sizes builds that pair for every contender of operand_builders,
// in a fixed order. Built one contender at a time as its benchmarks come up instead, each
// contender's operands would come from whatever free lists the runs before had left, and the
// interleaved order would decide which contender gets the fresher memory. The sized sets' operands
// are built at their own first request, after all the others', so that a process that runs none of
// their benchmarks spends no time on them (building a set of 10^6 by add takes seconds): their
// 40-byte nodes come from a pool of their own, which nothing else in these processes draws on, so
// whatever ran before leaves them no free list to come from.
template <class C>
const operand_pair<C>& operands(std::int64_t size, std::int64_t other) {
  if (!operand_cache<C>().contains({size, other})) {
    for (auto build : operand_builders)
      build(size, other);
    build_operands<C>(size, other);
  }
  return operand_cache<C>().at({size, other});
}

// ---- the benchmarks; state.range(0) is the size of the set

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
keys probes(std::int64_t size) {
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
std::size_t malloc_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}
// With the node pools' slabs, which come straight from the system.
std::size_t heap_in_use() { return malloc_in_use() + Tree::detail::slab_source::held_bytes(); }
// With the whole of the regions the slabs are carved from instead: what may be resident, since a
// region marked for huge pages is resident whole once written to.
std::size_t heap_reserved() {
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

// ---- construction from a vector of n keys, each contender on the same input in the same run

// n distinct keys in random order, or sorted.
const keys& construction_input(bool sorted) {
  static const keys shuffled = test::random_keys(static_cast<std::size_t>(n), 2 * n, 3);
  static const keys in_order = [] {
    keys k = shuffled;
    std::ranges::sort(k);
    return k;
  }();
  return sorted ? in_order : shuffled;
}

// Only the building is timed: dropping the result, which for the trees is a walk over every node,
// is not part of it.
template <bool Sorted, auto Build>
void construct(benchmark::State& state) {
  const keys& k = construction_input(Sorted);
  for (auto _ : state) {
    auto built = Build(k);
    benchmark::DoNotOptimize(built);
    state.PauseTiming();
    { [[maybe_unused]] const auto dropped = std::move(built); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k.size()));
}

using Set = Tree::Make<test::int_order>;
Set::tree set_of(const keys& k) { return Set::of(k); }
Set::tree set_of_sorted(const keys& k) { return Set::of_sorted(k); }
std::set<std::int64_t> std_set_of(const keys& k) { return {k.begin(), k.end()}; }
// The floor of building from unsorted keys: sorting them.
keys sorted_unique(const keys& k) {
  keys copy = k;
  std::ranges::sort(copy);
  copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
  return copy;
}
// The floor of building from sorted keys: writing them once.
keys copied(const keys& k) { return k; }
// What any tree of 32-byte nodes writes at the least: a node's fields per key, into memory that
// is mapped already, as the pool's spares are when the benchmark builds again.
struct node_record {
  std::uint32_t count;
  std::int32_t height;
  const node_record* left;
  std::int64_t value;
  const node_record* right;
};
static_assert(sizeof(node_record) == 32);
std::span<const node_record> written_nodes(const keys& k) {
  static std::vector<node_record> nodes(k.size());
  for (std::size_t i = 0; i < k.size(); ++i) {
    const node_record* before = i > 0 ? &nodes[i - 1] : nullptr;
    nodes[i] = node_record{1, static_cast<std::int32_t>(i & 15), before, k[i], nullptr};
  }
  return nodes;
}

template <bool Sorted, auto Build>
void register_construction(const std::string& name) {
  benchmark::RegisterBenchmark((name + "/" + std::to_string(n)).c_str(), construct<Sorted, Build>)
      ->Unit(benchmark::kMillisecond);
}

void register_constructions() {
  register_construction<false, set_of>("of/avlset");
  register_construction<false, std_set_of>("of/std");
  register_construction<false, sorted_unique>("of/sort_unique");
  register_construction<true, set_of_sorted>("of_sorted/avlset");
  register_construction<true, std_set_of>("of_sorted/std");
  register_construction<true, copied>("of_sorted/copy");
  register_construction<true, written_nodes>("of_sorted/node_writes");
}

// ---- maps against std::map, at n bindings, each key bound to a value derived from it

std::int64_t value_of(std::int64_t key) { return 3 * key + 1; }
std::optional<std::int64_t> sum(std::int64_t, std::int64_t v1, std::int64_t v2) { return v1 + v2; }

struct avlmap {
  using Map = Tree::Make_map<test::int_order, std::int64_t>;
  using map = Map::map;
  static map build(const keys& k) {
    map m = Map::empty;
    for (std::int64_t x : k)
      m = Map::add(x, value_of(x), m);
    return m;
  }
  static std::int64_t find(const map& m, std::int64_t k) { return Map::find(k, m).value_or(0); }
  static map union_with(const map& a, const map& b) { return Map::union_with(sum, a, b); }
};

struct std_map {
  using map = std::map<std::int64_t, std::int64_t>;
  static map build(const keys& k) {
    map m;
    for (std::int64_t x : k)
      m.insert_or_assign(x, value_of(x));
    return m;
  }
  static std::int64_t find(const map& m, std::int64_t k) {
    const auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
  // Two maps merged into a third in one pass over both, each binding appended at the end.
  static map union_with(const map& a, const map& b) {
    map result;
    auto i = a.begin(), j = b.begin();
    while (i != a.end() || j != b.end()) {
      if (j == b.end() || (i != a.end() && i->first < j->first)) {
        result.emplace_hint(result.end(), *i++);
      } else if (i == a.end() || j->first < i->first) {
        result.emplace_hint(result.end(), *j++);
      } else {
        if (const auto v = sum(i->first, i->second, j->second))
          result.emplace_hint(result.end(), i->first, *v);
        ++i, ++j;
      }
    }
    return result;
  }
};

// The same floor for maps: reading both in key order, merging them, and building the balanced tree
// of the result, with no comparison or allocation to spare.
struct map_floor : avlmap {
  static map union_with(const map& a, const map& b) {
    static std::vector<Map::binding> merged;
    merged.clear();
    merged.reserve(2 * static_cast<std::size_t>(n));
    auto i = a.begin(), j = b.begin();
    const auto a_end = a.end(), b_end = b.end();
    while (i != a_end && j != b_end) {
      if (i->key < j->key) {
        merged.push_back(*i++);
      } else if (j->key < i->key) {
        merged.push_back(*j++);
      } else {
        merged.push_back({j->key, *sum(i->key, i->value, j->value)});
        ++i, ++j;
      }
    }
    merged.insert(merged.end(), i, a_end);
    merged.insert(merged.end(), j, b_end);
    return Tree::detail::build_balanced<Map::binding, Tree::sharable_memory>(merged.begin(),
                                                                             merged.end());
  }
};

// Both contenders' pairs of maps of n, built together at the first request, for the same reason
// as operands.
template <class C>
const std::pair<typename C::map, typename C::map>& map_operands() {
  static const auto built = [] {
    const keys first = test::random_keys(static_cast<std::size_t>(n), 2 * n, 1);
    const keys second = test::random_keys(static_cast<std::size_t>(n), 2 * n, 2 + n);
    return std::pair(std::pair(avlmap::build(first), avlmap::build(second)),
                     std::pair(std_map::build(first), std_map::build(second)));
  }();
  if constexpr (std::derived_from<C, avlmap>) {
    return built.first;
  } else {
    return built.second;
  }
}

template <class C>
void map_find(benchmark::State& state) {
  const auto& m = map_operands<C>().first;
  queries(state, probes(n), [&m](std::int64_t k) { return C::find(m, k); });
}

template <class C>
void map_union_with(benchmark::State& state) {
  const auto& [a, b] = map_operands<C>();
  for (auto _ : state)
    benchmark::DoNotOptimize(C::union_with(a, b));
}

template <class C>
void register_map(const std::string& name) {
  benchmark::RegisterBenchmark(("map_find/" + name).c_str(), map_find<C>)->Arg(n);
  benchmark::RegisterBenchmark(("map_add/" + name).c_str(), add<C>)
      ->Unit(benchmark::kMillisecond)
      ->Arg(n);
  benchmark::RegisterBenchmark(("map_union_with/" + name).c_str(), map_union_with<C>)
      ->Unit(benchmark::kMillisecond)
      ->Arg(n);
  benchmark::RegisterBenchmark(("memory/" + name).c_str(), memory<C>)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Arg(n);
}

// ---- the sized and augmented sets of n: rank and nth against libstdc++'s order-statistics tree,
// and the summary of a key range against mem on the same set. Their union_, inter, diff and add
// run beside Make's, with the other sets' benchmarks.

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

// ---- versions: what changed between a set of n and a version k edits away, against one add to
// it; and archives: the bytes of 1000 versions an add apart against the newest alone, and a load
// against of_sorted on the same elements.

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
struct map_versions {
  using Map = Tree::Make_map<test::int_order, std::int64_t>;
  using tree = Map::map;
  static tree build(const keys& k) {
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (std::int64_t x : k)
      pairs.emplace_back(x, x);
    return Map::of(pairs);
  }
  static tree add(std::int64_t k, const tree& t) { return Map::add(k, k, t); }
  static tree remove(std::int64_t k, const tree& t) { return Map::remove(k, t); }
  static auto changes(const tree& a, const tree& b) {
    return Map::changes(std::equal_to<>(), a, b);
  }
};

template <class Versions>
void changes(benchmark::State& state) {
  const auto& e = edited<Versions>::one();
  const auto version = e.version(state.range(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(Versions::changes(e.base, version));
}

// One add of a key the set lacks, a different one each time, its result dropped.
template <class Versions>
void one_add(benchmark::State& state) {
  const auto& e = edited<Versions>::one();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Versions::add(e.absent[i], e.base));
    i = i + 1 == e.absent.size() ? 0 : i + 1;
  }
}

// A stream that only counts what is written to it.
class counting_buffer : public std::streambuf {
 public:
  std::size_t count() const noexcept { return count_; }

 protected:
  int_type overflow(int_type c) override {
    ++count_;
    return c;
  }
  std::streamsize xsputn(const char*, std::streamsize size) override {
    count_ += static_cast<std::size_t>(size);
    return size;
  }

 private:
  std::size_t count_ = 0;
};

template <class Write>
std::size_t bytes_written(Write write) {
  counting_buffer counted;
  std::ostream out(&counted);
  {
    cereal::BinaryOutputArchive archive(out);
    write(archive);
  }
  return counted.count();
}

// 1000 versions of a set of n, each an add from the one before: the bytes save_versions writes,
// against those of saving the newest alone. Counted, not timed.
void versions_bytes(benchmark::State& state) {
  using Set = set_versions::Set;
  const auto& e = edited<set_versions>::one();
  std::vector<Set::tree> versions{e.base};
  for (std::size_t i = 0; i < 999; ++i)
    versions.push_back(Set::add(e.absent[i], versions.back()));
  std::size_t all = 0, newest = 0;
  for (auto _ : state) {
    all = bytes_written([&](auto& archive) { Set::save_versions(archive, versions); });
    newest = bytes_written([&](auto& archive) { Set::save(archive, versions.back()); });
  }
  state.counters["versions_bytes"] = static_cast<double>(all);
  state.counters["newest_bytes"] = static_cast<double>(newest);
}

// A binary archive of the set, in memory, read in place.
class memory_buffer : public std::streambuf {
 public:
  explicit memory_buffer(const std::string& bytes) {
    char* first = const_cast<char*>(bytes.data());
    setg(first, first, first + bytes.size());
  }
};

const std::string& saved_set() {
  static const std::string bytes = [] {
    std::ostringstream out;
    {
      cereal::BinaryOutputArchive archive(out);
      set_versions::Set::save(archive, edited<set_versions>::one().base);
    }
    return out.str();
  }();
  return bytes;
}

void load_set(benchmark::State& state) {
  const std::string& bytes = saved_set();
  for (auto _ : state) {
    memory_buffer buffer(bytes);
    std::istream in(&buffer);
    cereal::BinaryInputArchive archive(in);
    benchmark::DoNotOptimize(set_versions::Set::load(archive));
  }
}

// of_sorted on the same elements, from a vector of them: what load is measured against.
void of_sorted_same(benchmark::State& state) {
  const std::vector<std::int64_t> xs =
      set_versions::Set::elements(edited<set_versions>::one().base);
  for (auto _ : state)
    benchmark::DoNotOptimize(set_versions::Set::of_sorted(xs));
}

void register_versions() {
  for (const char* name : {"set", "map"}) {
    const bool sets = std::string(name) == "set";
    auto* measured =
        benchmark::RegisterBenchmark((std::string("changes/") + name).c_str(),
                                     sets ? changes<set_versions> : changes<map_versions>)
            ->Unit(benchmark::kMicrosecond);
    for (std::int64_t k : {1, 10, 100, 1000})
      measured->Args({n, k});
    benchmark::RegisterBenchmark((std::string("changes/") + name + "_add").c_str(),
                                 sets ? one_add<set_versions> : one_add<map_versions>)
        ->Unit(benchmark::kMicrosecond)
        ->Arg(n);
  }
  benchmark::RegisterBenchmark("archive/versions_bytes", versions_bytes)->Iterations(1)->Arg(n);
  benchmark::RegisterBenchmark("archive/load", load_set)->Unit(benchmark::kMillisecond)->Arg(n);
  benchmark::RegisterBenchmark("archive/of_sorted", of_sorted_same)
      ->Unit(benchmark::kMillisecond)
      ->Arg(n);
}

// ---- registration

// The sizes of the smaller operand for the scaling curve: 1 to n, four per decade.
std::vector<std::int64_t> scaling_sizes() {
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
  for (std::int64_t size : sizes)
    registered->Args({size, size});
}

template <class C>
void register_combining_at(const std::string& name, const std::vector<std::int64_t>& sizes) {
  register_combine<C, &C::union_>("union", name, sizes);
  register_combine<C, &C::inter>("inter", name, sizes);
  register_combine<C, &C::diff>("diff", name, sizes);
}

template <class C>
void register_combining(const std::string& name) {
  operand_builders.push_back(build_operands<C>);
  register_combining_at<C>(name, {n, cached_n});
  benchmark::RegisterBenchmark(("union/" + name).c_str(), combine<C, &C::union_>)
      ->Unit(benchmark::kMillisecond)
      ->Args({n, 1000});
}

template <class C>
void register_set(const std::string& name) {
  register_combining<C>(name);
  benchmark::RegisterBenchmark(("mem/" + name).c_str(), mem<C>)->Arg(n)->Arg(cached_n);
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
  for (std::int64_t m : scaling_sizes())
    scaling->Arg(m);
}

// ---- builders: a set built one element at a time by Set::builder, and emptied again, against
// std::set's insert and erase on the same keys. Each run builds and drops a whole set; emptying
// is timed from a set that the builder alone holds, and the keys are removed in another order
// than they were added.

void builder_add(benchmark::State& state) {
  const auto size = state.range(0);
  const keys k = test::random_keys(static_cast<std::size_t>(size), 2 * size, 1);
  for (auto _ : state) {
    Set::builder b;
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

void builder_remove(benchmark::State& state) {
  const auto size = state.range(0);
  const keys k = test::random_keys(static_cast<std::size_t>(size), 2 * size, 1);
  const keys out = reordered(size);
  for (auto _ : state) {
    state.PauseTiming();
    Set::builder b;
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

void register_builders() {
  const auto timed = [](const char* name, void (*run)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, run)->Unit(benchmark::kMillisecond)->Arg(n)->Arg(cached_n);
  };
  timed("builder_add/avlset", builder_add);
  timed("builder_add/std", std_insert);
  timed("builder_remove/avlset", builder_remove);
  timed("builder_remove/std", std_erase);
}

void register_sized_and_augmented() {
  // Beside Make's: combining two sets of n, and building one by add, in the same processes; their
  // operands built apart from the others' (see operands).
  register_combining_at<sized_avlset>("avlset_sized", {n});
  benchmark::RegisterBenchmark("add/avlset_sized", add<sized_avlset>)
      ->Unit(benchmark::kMillisecond)
      ->Arg(n);
  // A query takes a microsecond or two on sets of n, so that 0.2 s of them is some 10^5, drawn
  // across the whole set; the rest of these processes' time goes to building the sets.
  const auto query = [](const char* name, auto run) {
    benchmark::RegisterBenchmark(name, run)->MinTime(0.2)->Arg(n);
  };
  query("rank/avlset_sized", rank<sized_avlset>);
  query("rank/pbds", rank<order_statistics_tree>);
  query("nth/avlset_sized", nth<sized_avlset>);
  query("nth/pbds", nth<order_statistics_tree>);
  query("aug_range/avlset_sum", summed_range);
  query("aug_range/mem", summed_mem);
}

}  // namespace

int main(int argc, char** argv) {
  register_set<avlset<Tree::sharable_memory>>("avlset");
  register_builders();
  register_set<avlset<Tree::single_thread_memory>>("avlset_single_thread");
  register_set<avlset<Tree::system_memory>>("avlset_system");
  register_set<std_set>("std");
  register_combining<sorted_vector>("vector");
  benchmark::RegisterBenchmark("union/floor", union_floor)
      ->Unit(benchmark::kMillisecond)
      ->Args({n, n})
      ->Args({cached_n, cached_n});
  register_sized_and_augmented();
  register_versions();
  register_constructions();
  register_map<avlmap>("avlmap");
  register_map<std_map>("std_map");
  benchmark::RegisterBenchmark("map_union_with/floor", map_union_with<map_floor>)
      ->Unit(benchmark::kMillisecond)
      ->Arg(n);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
