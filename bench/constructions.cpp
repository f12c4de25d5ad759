// Construction from a vector of n keys, each contender on the same input in the same run.
#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <avlset/tree.hpp>

#include "bench.hpp"

namespace bench {
namespace {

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

}  // namespace

void register_constructions() {
  register_construction<false, set_of>("of/avlset");
  register_construction<false, std_set_of>("of/std");
  register_construction<false, sorted_unique>("of/sort_unique");
  register_construction<true, set_of_sorted>("of_sorted/avlset");
  register_construction<true, std_set_of>("of_sorted/std");
  register_construction<true, copied>("of_sorted/copy");
  register_construction<true, written_nodes>("of_sorted/node_writes");
}

}  // namespace bench
