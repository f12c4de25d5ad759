// The augmented modules beside the plain ones: what their nodes cost, that they compare as the
// plain ones do, that aug_filter skips what its summaries rule out, and the edges of the members
// that read positions. The model checks (set_property_test, map_property_test) check every
// member against std::set and std::map.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <ranges>
#include <utility>
#include <vector>

#include <avlset/augmented.hpp>

#include "test_support.hpp"

namespace {

using test::int_order;
using test::recorded_order;

struct int64_sum {
  using value = std::int64_t;
  static value of(std::int64_t x) { return x; }
  static value combine(value a, value b) { return a + b; }
  static value identity() { return 0; }
};

// Only the modules that keep something pay for it.
static_assert(sizeof(Tree::Make<int_order>::tree_node) == 32);
static_assert(sizeof(Tree::Make_sized<int_order>::tree_node) <= 40);
static_assert(sizeof(Tree::Make_augmented<int_order, int64_sum>::tree_node) <= 48);
static_assert(sizeof(Tree::Make_sized<int_order>::tree) == sizeof(void*));

static_assert(std::ranges::sized_range<Tree::Make_sized<int_order>::tree>);
static_assert(std::ranges::sized_range<Tree::Make_augmented<int_order, int64_sum>::tree>);
static_assert(std::ranges::sized_range<Tree::Make_sized_map<int_order, int>::map>);
static_assert(!std::ranges::sized_range<Tree::Make<int_order>::tree>);

// What is refused as a summary: one that cannot be read from an element, combined or started.
struct no_identity {
  using value = int;
  static int of(std::int64_t) { return 0; }
  static int combine(int a, int b) { return a + b; }
};
struct of_another_element {
  using value = int;
  static int of(const std::vector<int>&) { return 0; }
  static int combine(int a, int b) { return a + b; }
  static int identity() { return 0; }
};
static_assert(Tree::augmentation<int64_sum, std::int64_t>);
static_assert(!Tree::augmentation<no_identity, std::int64_t>);
static_assert(!Tree::augmentation<of_another_element, std::int64_t>);
static_assert(!Tree::augmentation<int64_sum, std::int64_t, int>);  // a map's of takes two

// The same calls of compare, in the same order, as the plain sets make for the same operations.
TEST(Augmented, ComparesAsThePlainSetsDo) {
  struct sum {
    using value = long;
    static long of(int x) { return x; }
    static long combine(long a, long b) { return a + b; }
    static long identity() { return 0; }
  };
  const auto calls_of = []<class Sets>(std::type_identity<Sets>) {
    recorded_order::calls.clear();
    typename Sets::tree a = Sets::empty, b = Sets::empty;
    for (int x = 0; x < 200; ++x)
      a = Sets::add((x * 37) % 211, a);
    for (int x = 0; x < 90; ++x)
      b = Sets::add((x * 53) % 173, b);
    b = Sets::remove(52, b);
    const auto u = Sets::union_(a, b), i = Sets::inter(b, a), d = Sets::diff(a, b);
    Sets::split(100, u);
    Sets::mem(17, i);
    Sets::of(Sets::elements(d));
    return recorded_order::calls;
  };
  const auto plain = calls_of(std::type_identity<Tree::Make<recorded_order>>());
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(calls_of(std::type_identity<Tree::Make_sized<recorded_order>>()), plain);
  EXPECT_EQ(calls_of(std::type_identity<Tree::Make_augmented<recorded_order, sum>>()), plain);
}

// k elements kept out of n cost O(k log(n/k + 1)) calls of p: with one kept, a path's worth.
TEST(Augmented, FilterReadsOnlyWhatItsSummariesAllow) {
  struct largest {
    using value = std::int64_t;
    static value of(std::int64_t x) { return x; }
    static value combine(value a, value b) { return std::max(a, b); }
    static value identity() { return -1; }
  };
  using A = Tree::Make_augmented<int_order, largest>;
  std::vector<std::int64_t> xs(4095);
  std::iota(xs.begin(), xs.end(), 0);
  const A::tree s = A::of_sorted(xs);
  for (const std::int64_t wanted : {std::int64_t{0}, std::int64_t{2047}, std::int64_t{4094}}) {
    int calls = 0;
    // The elements from `wanted` on: the last one alone, for the last of them.
    const A::tree kept = A::aug_filter(
        [&](std::int64_t v) {
          ++calls;
          return v >= wanted;
        },
        s);
    EXPECT_EQ(A::cardinal(kept), static_cast<std::size_t>(4095 - wanted));
    if (wanted == 4094) {
      EXPECT_LE(calls, 3 * height(s)) << "for one kept element";
    }
    if (wanted == 0) {
      EXPECT_EQ(kept, s) << "keeping all, aug_filter gave another tree";
    }
  }
}

// The positions past the end, and the empty set.
TEST(Augmented, PositionsPastTheEnd) {
  using Z = Tree::Make_sized<int_order>;
  EXPECT_FALSE(Z::nth(0, Z::empty));
  EXPECT_EQ(Z::rank(5, Z::empty), 0u);
  EXPECT_EQ(Z::cardinal(Z::empty), 0u);
  const auto [none, nothing] = Z::split_at(3, Z::empty);
  EXPECT_TRUE(Z::is_empty(none) && Z::is_empty(nothing));

  const Z::tree s = Z::of({10, 20, 30});
  EXPECT_EQ(Z::rank(5, s), 0u);
  EXPECT_EQ(Z::rank(20, s), 1u);
  EXPECT_EQ(Z::rank(25, s), 2u);
  EXPECT_EQ(Z::rank(99, s), 3u);
  EXPECT_EQ(Z::nth(2, s), 30);
  EXPECT_FALSE(Z::nth(3, s));
  EXPECT_FALSE(Z::nth(static_cast<std::size_t>(-1), s));
  for (const std::size_t past : {std::size_t{3}, std::size_t{4}, static_cast<std::size_t>(-1)}) {
    const auto [first, rest] = Z::split_at(past, s);
    EXPECT_EQ(first, s);
    EXPECT_TRUE(Z::is_empty(rest));
  }

  using A = Tree::Make_augmented<int_order, int64_sum>;
  const A::tree t = A::of({1, 2, 3, 4});
  EXPECT_EQ(A::aug_val(A::empty), 0);
  EXPECT_EQ(A::aug_val(t), 10);
  EXPECT_EQ(A::aug_range(3, 2, t), 0) << "a range whose bounds are the wrong way round is empty";
  EXPECT_EQ(A::aug_range(2, 2, t), 0);
  EXPECT_EQ(A::aug_range(-5, 50, t), 10);
  EXPECT_EQ(A::aug_below(1, t), 0);
  EXPECT_EQ(A::aug_below(5, t), 10);
  EXPECT_TRUE(A::is_empty(A::aug_filter([](std::int64_t) { return false; }, t)));
}

// Elements and summaries with destructors of their own are destroyed with their nodes, those
// taken apart by an operation included: under the sanitizers and valgrind, nothing leaks.
TEST(Augmented, SummariesThatOwnMemoryAreFreed) {
  struct bytes {
    using element = std::vector<int>;
    static int compare(const element& a, const element& b) { return a < b ? -1 : (b < a ? 1 : 0); }
  };
  struct joined {
    using value = std::vector<int>;
    static value of(const std::vector<int>& e) { return e; }
    static value combine(const value& a, const value& b) {
      value out = a;
      out.insert(out.end(), b.begin(), b.end());
      return out;
    }
    static value identity() { return {}; }
  };
  using A = Tree::Make_augmented<bytes, joined>;
  A::tree s = A::empty;
  for (int x = 0; x < 50; ++x)
    s = A::add({(x * 7) % 50}, s);
  s = A::union_(s, A::remove({3}, s));
  std::vector<int> all(50);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(A::aug_val(s), all);
  EXPECT_EQ(A::aug_range({10}, {13}, s), (std::vector<int>{10, 11, 12}));
  EXPECT_TRUE(test::summary_violation(s).empty());
}

}  // namespace
