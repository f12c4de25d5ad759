// Versions: what changed between a set (or a map) of n and a version k edits away, against one
// add to it.
#include "versions.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <avlset/map.hpp>
#include <avlset/tree.hpp>

#include "bench.hpp"

namespace bench {
namespace {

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

}  // namespace

void register_changes() {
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
}

}  // namespace bench
