// The maps against std::map, and absl::btree_map where found, at n bindings, each key bound to a
// value derived from it.
#ifdef AVLSET_BENCH_ABSL
#include <absl/container/btree_map.h>
#endif

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <avlset/map.hpp>

#include "bench.hpp"

namespace bench {
namespace {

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

// A mutable ordered map, written as its users would: the same code for std::map and absl's.
template <class Map>
struct ordered_map {
  using map = Map;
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

using std_map = ordered_map<std::map<std::int64_t, std::int64_t>>;
#ifdef AVLSET_BENCH_ABSL
using absl_map = ordered_map<absl::btree_map<std::int64_t, std::int64_t>>;
#endif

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

template <class C>
using map_pair = std::pair<typename C::map, typename C::map>;

template <class C>
map_pair<C> build_maps(const keys& first, const keys& second) {
  auto a = C::build(first);
  return {std::move(a), C::build(second)};
}

// Every contender's pair of maps of n, built together at the first request, for the same reason
// as operands, in the order of the members.
struct map_contenders {
  map_contenders(const keys& first, const keys& second)
      : avl(build_maps<avlmap>(first, second)),
        standard(build_maps<std_map>(first, second))
#ifdef AVLSET_BENCH_ABSL
        ,
        absl(build_maps<absl_map>(first, second))
#endif
  {
  }
  map_pair<avlmap> avl;
  map_pair<std_map> standard;
#ifdef AVLSET_BENCH_ABSL
  map_pair<absl_map> absl;
#endif
};

// Not a static of map_operands, which each contender's would build again.
const map_contenders& all_map_operands() {
  static const map_contenders built(test::random_keys(static_cast<std::size_t>(n), 2 * n, 1),
                                    test::random_keys(static_cast<std::size_t>(n), 2 * n, 2 + n));
  return built;
}

template <class C>
const map_pair<C>& map_operands() {
  const map_contenders& built = all_map_operands();
  if constexpr (std::derived_from<C, avlmap>) {
    return built.avl;
#ifdef AVLSET_BENCH_ABSL
  } else if constexpr (std::same_as<C, absl_map>) {
    return built.absl;
#endif
  } else {
    return built.standard;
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

}  // namespace

void register_maps() {
  register_map<avlmap>("avlmap");
  register_map<std_map>("std_map");
#ifdef AVLSET_BENCH_ABSL
  register_map<absl_map>("absl_map");
#endif
  benchmark::RegisterBenchmark("map_union_with/floor", map_union_with<map_floor>)
      ->Unit(benchmark::kMillisecond)
      ->Arg(n);
}

}  // namespace bench
