// std::set, sorted std::vector and, where found, absl::btree_set, under the plain sets' benchmarks.
#ifdef AVLSET_BENCH_ABSL
#include <absl/container/btree_set.h>
#endif

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <span>
#include <vector>

#include "bench.hpp"

namespace bench {
namespace {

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

// Two mutable ordered sets into a third, the route their users have: the inserter puts each
// element of the merge in with the hint of end(), where it belongs, so that none is searched for.
template <class Set>
struct ordered_set : standard_algorithms<Set, ordered_set<Set>> {
  using set = Set;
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

using std_set = ordered_set<std::set<std::int64_t>>;
#ifdef AVLSET_BENCH_ABSL
using absl_set = ordered_set<absl::btree_set<std::int64_t>>;
#endif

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

}  // namespace

void register_std() { register_set<std_set>("std"); }

void register_vector() { register_combining<sorted_vector>("vector"); }

#ifdef AVLSET_BENCH_ABSL
void register_absl() { register_set<absl_set>("absl"); }
#endif

}  // namespace bench
