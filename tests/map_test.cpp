// The maps against std::map: random operations on random maps, each result checked for its
// bindings, for the tree's invariants, and, where the map must be returned itself, for identity.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <avlset/map.hpp>

#include "test_support.hpp"

namespace {

using test::int_order;
using K = std::int64_t;
using V = std::int64_t;
using M = Tree::Make_map<int_order, V>;
using model = std::map<K, V>;

// Bindings ordered by their keys, for the invariant checker.
struct binding_order {
  using element = M::binding;
  // Compares keys alone, so two bindings of one key count as equal whatever their values, and the
  // checker judges the tree's order by its keys.
  static int compare(const element& a, const element& b) { return test::three_way(a.key, b.key); }
};

// With 8-byte pointers, the key, the value and two child pointers take 32 bytes, which leaves 8
// for the height and the rest of the node. A new field in the node can break this bound.
static_assert(sizeof(M::tree_node) <= 40, "a map node of int64_t keys and values exceeds 40 bytes");
static_assert(std::ranges::bidirectional_range<M::map>);

// std::map would silently drop a second binding of a key, so the result of emplace is checked. It
// also sorts what it is given, so a walk in the wrong order does not show here; same() looks at
// the tree's order first.
model model_of(const M::map& m) {
  model bound;
  for (const auto& [k, v] : m) {
    EXPECT_TRUE(bound.emplace(k, v).second) << "key " << k << " bound twice";
  }
  return bound;
}

// The map and the model agree, and the tree is a valid AVL tree.
::testing::AssertionResult same(const M::map& m, const model& expected) {
  // An empty string means that no invariant is broken. This comes first so that a damaged tree is
  // reported as such, rather than as a difference in bindings.
  if (const std::string broken = test::violation<binding_order>(m); !broken.empty())
    return ::testing::AssertionFailure() << broken;
  if (model_of(m) != expected) return ::testing::AssertionFailure() << "bindings differ";
  // cardinal is a separate member from the iteration that model_of uses, so agreement of the
  // bindings does not cover it.
  if (M::cardinal(m) != expected.size()) return ::testing::AssertionFailure() << "cardinal";
  return ::testing::AssertionSuccess();
}

// One map in both representations, which random_map_of keeps in step.
struct random_map {
  M::map map = M::empty;
  model bound;
};
// size is the number of draws, not of bindings: a key drawn again is rebound, so 399 draws from a
// universe of 1 give one binding. universe must be at least 1, or the distribution's range 0 to
// universe - 1 is invalid.
random_map random_map_of(std::mt19937_64& random, int size, K universe) {
  random_map r;
  std::uniform_int_distribution<K> key(0, universe - 1);
  for (int i = 0; i < size; ++i) {
    const K k = key(random);
    // Values stay in 0 to 999, so the sums and doublings in the tests cannot overflow, and a
    // negative value is sure to be new.
    const V v = static_cast<V>(random() % 1000);
    r.map = M::add(k, v, r.map);
    // Replaces an earlier value, as M::add does; emplace would keep the old one and the two would
    // drift apart.
    r.bound.insert_or_assign(k, v);
  }
  return r;
}

// For a key bound in both: their sum, or none where it is even, which drops the key.
std::optional<V> odd_sum(const K&, const V& v1, const V& v2) {
  // 3 and 4 give 7, which is kept; 4 and 4 give 8, which drops the key. Both outcomes are common
  // with random values, so the combining members are tested on results smaller than the overlap of
  // their operands.
  const V sum = v1 + v2;
  if (sum % 2 == 0) return std::nullopt;
  return sum;
}

TEST(Map, BindingsLookupsAndRemovalAgreeWithStdMap) {
  // The seed is fixed so that a failing round can be repeated. The algorithm of
  // uniform_int_distribution is left to the standard library, so another library may draw other
  // maps.
  std::mt19937_64 random(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // From 1 to 300 possible keys against 0 to 399 draws: some maps are dense with many
    // rebindings, some sparse, and some may be empty.
    const K universe = 1 + static_cast<K>(random() % 300);
    auto [m, bound] = random_map_of(random, static_cast<int>(random() % 400), universe);
    ASSERT_TRUE(same(m, bound));
    // Keys lie in 0 to universe - 1, so -1 and universe are never bound and test a search that
    // leaves the tree at either end.
    for (K k = -1; k <= universe; ++k) {
      const auto it = bound.find(k);
      ASSERT_EQ(M::mem(k, m), it != bound.end());
      ASSERT_EQ(M::find(k, m), it != bound.end() ? std::optional<V>(it->second) : std::nullopt);
      const M::map removed = M::remove(k, m);
      if (it == bound.end()) {
        ASSERT_EQ(removed, m) << "removing an unbound key must give the map itself";
      } else {
        model without = bound;
        without.erase(k);
        ASSERT_TRUE(same(removed, without));
      }
    }
    // universe / 2 is always a possible key, even 0 for a universe of 1, but it may be unbound, so
    // this either replaces or inserts. No drawn value is -5, so a replacement that did not happen
    // would show.
    const M::map rebound = M::add(universe / 2, -5, m);
    model expected = bound;
    expected.insert_or_assign(universe / 2, -5);
    EXPECT_TRUE(same(rebound, expected)) << "add must replace the binding";
    EXPECT_TRUE(same(m, bound)) << "add changed its argument";
  }
}

TEST(Map, CombiningTwoMapsAgreesWithStdMap) {
  std::mt19937_64 random(11);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const K universe = 1 + static_cast<K>(random() % 500);
    const auto a = random_map_of(random, static_cast<int>(random() % 300), universe);
    const auto b = random_map_of(random, static_cast<int>(random() % 300), universe);
    // united starts as a copy of b's bindings because union_ lets its second operand win. The
    // other three start empty and are filled key by key.
    model united = b.bound, united_with, both, only_a;
    for (const auto& [k, v] : a.bound) {
      united.emplace(k, v);  // b's binding stays where both bind k
      const auto in_b = b.bound.find(k);
      // With 3 in a and 4 in b, the key enters both and united_with as 7. With 4 and 4 it enters
      // neither, though united still has b's 4. A key that b lacks is kept by diff whatever its
      // value.
      if (in_b == b.bound.end()) {
        only_a.emplace(k, v);
        united_with.emplace(k, v);
      } else if (const auto sum = odd_sum(k, v, in_b->second)) {
        both.emplace(k, *sum);
        united_with.emplace(k, *sum);
      }
    }
    // A key whose sum was even is still bound in a, so the test on a keeps it from coming back
    // here with b's value.
    for (const auto& [k, v] : b.bound)
      if (!a.bound.contains(k)) united_with.emplace(k, v);

    EXPECT_TRUE(same(M::union_(a.map, b.map), united));
    EXPECT_TRUE(same(M::union_with(odd_sum, a.map, b.map), united_with));
    EXPECT_TRUE(same(M::inter_with(odd_sum, a.map, b.map), both));
    EXPECT_TRUE(same(M::diff(a.map, b.map), only_a));
    EXPECT_TRUE(same(a.map, a.bound) && same(b.map, b.bound)) << "an operand changed";
  }
  // With an empty operand no key is bound in both, so there is nothing for odd_sum to decide and
  // the other map must come back itself.
  const auto a = random_map_of(random, 50, 100);
  EXPECT_EQ(M::union_(a.map, M::empty), a.map);
  EXPECT_EQ(M::union_with(odd_sum, M::empty, a.map), a.map);
}

// f sees each key bound in both maps once, in increasing order, with m1's value first.
TEST(Map, UnionWithCallsFInKeyOrderWithTheFirstMapsValueFirst) {
  // The bindings are listed out of order, so increasing calls can come only from the walk, not
  // from the order of construction.
  const M::map m1 = M::of({{5, 50}, {1, 10}, {3, 30}, {9, 90}});
  const M::map m2 = M::of({{3, 31}, {9, 91}, {5, 51}, {7, 71}});
  std::vector<std::tuple<K, V, V>> calls;
  const auto keep_second = [&calls](const K& k, const V& v1, const V& v2) -> std::optional<V> {
    calls.emplace_back(k, v1, v2);
    return v2;
  };
  EXPECT_TRUE(
      same(M::union_with(keep_second, m1, m2), model{{1, 10}, {3, 31}, {5, 51}, {7, 71}, {9, 91}}));
  // Keys 1 and 7 are bound on one side only: they reach the result without a call.
  EXPECT_EQ(calls, (std::vector<std::tuple<K, V, V>>{{3, 30, 31}, {5, 50, 51}, {9, 90, 91}}));
}

TEST(Map, UpdateFilterPartitionAndQuantifiersAgreeWithStdMap) {
  std::mt19937_64 random(13);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const K universe = 1 + static_cast<K>(random() % 200);
    const auto [m, bound] = random_map_of(random, static_cast<int>(random() % 300), universe);
    // Depends on key and value together, so passing either one wrongly changes the outcome. About
    // a third of the bindings fail it, so the check below for a filter that keeps all is reached
    // mostly by empty or tiny maps.
    const auto p = [](const K& k, const V& v) { return (k + v) % 3 != 0; };
    model kept, dropped;
    for (const auto& [k, v] : bound)
      (p(k, v) ? kept : dropped).emplace(k, v);
    const M::map filtered = M::filter(p, m);
    EXPECT_TRUE(same(filtered, kept));
    if (dropped.empty()) {
      EXPECT_EQ(filtered, m) << "filter keeping all must give m itself";
    }
    const auto [in, out] = M::partition(p, m);
    EXPECT_TRUE(same(in, kept));
    EXPECT_TRUE(same(out, dropped));
    // For an empty map both models are empty, which expects for_all to be true and exists to be
    // false.
    EXPECT_EQ(M::for_all(p, m), dropped.empty());
    EXPECT_EQ(M::exists(p, m), !kept.empty());
    EXPECT_EQ(M::min_binding(m).has_value(), !bound.empty());
    if (!bound.empty()) {
      // The key is checked at one end and the value at the other; has_value above has already
      // covered the empty map.
      EXPECT_EQ(M::min_binding(m)->key, bound.begin()->first);
      EXPECT_EQ(M::max_binding(m)->value, bound.rbegin()->second);
    }
    for (K k = -1; k <= universe; ++k) {
      // Doubles an odd value, unbinds an even one, binds an unbound key to 1 where k is odd.
      const auto f = [k](const std::optional<V>& now) -> std::optional<V> {
        if (!now) return k % 2 != 0 ? std::optional<V>(1) : std::nullopt;
        if (*now % 2 != 0) return 2 * *now;
        return std::nullopt;
      };
      model expected = bound;
      const auto it = bound.find(k);
      // Applies the same f to the model's binding to learn what update should do. f has no side
      // effects, so calling it here as well changes nothing.
      const std::optional<V> next = f(it == bound.end() ? std::nullopt : std::optional(it->second));
      if (next) {
        expected.insert_or_assign(k, *next);
      } else {
        expected.erase(k);
      }
      const M::map updated = M::update(k, f, m);
      ASSERT_TRUE(same(updated, expected)) << "key " << k;
      // The one case without a change: an odd value is never 0, so its double always differs, and
      // an even one is unbound.
      if (it == bound.end() && !next) {
        ASSERT_EQ(updated, m) << "nothing to change, yet a new map";
      }
    }
  }
}

TEST(Map, SplitBoundsMappingAndComparisonAgreeWithStdMap) {
  std::mt19937_64 random(17);
  const auto by_value = [](const V& a, const V& b) { return test::three_way(a, b); };
  const auto same_value = [](const V& a, const V& b) { return a == b; };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const K universe = 1 + static_cast<K>(random() % 200);
    const auto [m, bound] = random_map_of(random, static_cast<int>(random() % 300), universe);
    // Steps of 3 from -1, so a universe of 5 tries -1, 2 and 5. The first lies below all keys; the
    // end of the range is reached only when universe + 1 is a multiple of 3.
    for (K k = -1; k <= universe; k += 3) {
      const auto [below, value, above] = M::split(k, m);
      // The half-open ranges up to lower_bound and from upper_bound leave out k itself, which
      // split must hand back as the value in the middle.
      model expected_below(bound.begin(), bound.lower_bound(k));
      model expected_above(bound.upper_bound(k), bound.end());
      ASSERT_TRUE(same(below, expected_below));
      ASSERT_TRUE(same(above, expected_above));
      const auto it = bound.find(k);
      ASSERT_EQ(value, it != bound.end() ? std::optional<V>(it->second) : std::nullopt);
      const auto at = M::lower_bound(k, m);
      const auto expected = bound.lower_bound(k);
      // Must precede the dereference below: a failed ASSERT leaves the test, so at is known not to
      // be the end when its key is read.
      ASSERT_EQ(at == m.end(), expected == bound.end());
      if (expected != bound.end()) {
        ASSERT_EQ(at->key, expected->first);
      }
    }
    std::vector<K> seen;
    // The new value depends on the key too, so a value paired with the wrong key shows: key 3 with
    // value 10 becomes 23.
    const M::map doubled = M::map_values(
        [&seen](const K& k, const V& v) {
          seen.push_back(k);
          return 2 * v + k;
        },
        m);
    model expected_doubled;
    for (const auto& [k, v] : bound)
      expected_doubled.emplace(k, 2 * v + k);
    EXPECT_TRUE(same(doubled, expected_doubled));
    // Takes itself as a parameter because a lambda cannot name itself. It compares heights and
    // missing children but no keys; the bindings were checked above.
    const auto same_shape = [](auto& self, const M::map& x, const M::map& y) -> bool {
      if (!x || !y) return !x && !y;
      return x->height == y->height && self(self, x->left, y->left) &&
             self(self, x->right, y->right);
    };
    EXPECT_TRUE(same_shape(same_shape, doubled, m)) << "map_values changed the shape";
    // is_sorted accepts equal neighbours, so the count is what catches a key visited twice.
    EXPECT_EQ(seen.size(), bound.size());
    EXPECT_TRUE(std::ranges::is_sorted(seen)) << "f was not called in key order";

    // Against a map of the same bindings built another way, and one changed in one value.
    M::map rebuilt = M::empty;
    // Adds the keys in decreasing order, so the tree may be shaped unlike m; equal and compare
    // must go by the bindings, not by the structure.
    for (const auto& [k, v] : std::vector(bound.rbegin(), bound.rend()))
      rebuilt = M::add(k, v, rebuilt);
    EXPECT_TRUE(M::equal(same_value, m, rebuilt));
    EXPECT_EQ(M::compare(by_value, m, rebuilt), 0);
    EXPECT_TRUE(M::equal(same_value, m, m));
    if (!bound.empty()) {
      const K last = bound.rbegin()->first;
      // The bindings before the last are equal, so the comparison has to reach the final value to
      // find the difference.
      const M::map raised = M::add(last, bound.rbegin()->second + 1, m);
      EXPECT_FALSE(M::equal(same_value, m, raised));
      EXPECT_EQ(M::compare(by_value, m, raised), -1);
      EXPECT_EQ(M::compare(by_value, raised, m), 1);
      const M::map shorter = M::remove(last, m);
      EXPECT_EQ(M::compare(by_value, shorter, m), -1) << "a prefix orders first";
      EXPECT_FALSE(M::equal(same_value, shorter, m));
    }
  }
}

TEST(Map, ConstructionFoldAndIteration) {
  // of keeps the first binding of a key, 20 for key 2, whereas add replaces the one it finds.
  const M::map m = M::of({{2, 20}, {1, 10}, {2, 21}, {3, 30}});
  EXPECT_TRUE(same(m, model{{1, 10}, {2, 20}, {3, 30}})) << "the first of equal keys stays";
  EXPECT_TRUE(same(M::singleton(4, 40), model{{4, 40}}));
  // Multiplying by 100 makes the result depend on the order: 11, then 1122, then 112233.
  EXPECT_EQ(M::fold([](const K& k, const V& v, V acc) { return acc * 100 + k + v; }, m, V{0}),
            ((0 * 100 + 11) * 100 + 22) * 100 + 33);
  std::vector<K> keys;
  M::iter([&keys](const K& k, const V&) { keys.push_back(k); }, m);
  EXPECT_EQ(keys, (std::vector<K>{1, 2, 3}));
  EXPECT_EQ(M::bindings(m), (std::vector<M::binding>{{1, 10}, {2, 20}, {3, 30}}));
  EXPECT_TRUE(M::is_empty(M::empty));
  EXPECT_FALSE(M::is_empty(m));
}

// Ranges of bindings or of pairs, of any kind, in any order: the first binding of each key stays,
// and of_sorted refuses the first key out of order by its position.
TEST(Map, BuiltFromRangesAgreesWithStdMap) {
  std::mt19937_64 random(23);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const K universe = 1 + static_cast<K>(random() % 200);
    std::vector<std::pair<K, V>> pairs(random() % 150);
    model first_of_each;
    // The pairs are filled in place. emplace leaves an existing key alone, so the model keeps the
    // first pair of each key, as M::of must.
    for (auto& [k, v] : pairs) {
      k = static_cast<K>(random() % universe);
      v = static_cast<V>(random() % 1000);
      first_of_each.emplace(k, v);
    }
    std::vector<M::binding> bindings;
    for (const auto& [k, v] : pairs)
      bindings.push_back({k, v});
    ASSERT_TRUE(same(M::of(pairs), first_of_each));
    ASSERT_TRUE(same(M::of(bindings), first_of_each));
    // A list has no random access, so of may not rely on indexing its range.
    ASSERT_TRUE(
        same(M::of(std::list<M::binding>(bindings.begin(), bindings.end())), first_of_each));
    // A std::map already has strictly increasing keys, which is what of_sorted requires; its
    // elements are pairs with a const key.
    ASSERT_TRUE(same(M::of_sorted(first_of_each), first_of_each));
    const std::vector<M::binding> sorted = M::bindings(M::of(pairs));
    ASSERT_TRUE(same(M::of_sorted(sorted), first_of_each));
  }
  // Positions count from 0: the second 9, at 3, is refused because an equal key is not greater.
  // The 2 after it is out of order as well, but the first offence is the one reported.
  const std::vector<M::binding> out_of_order{{1, 0}, {4, 0}, {9, 0}, {9, 1}, {2, 0}};
  const std::list<std::pair<K, V>> as_pairs{{1, 0}, {4, 0}, {3, 0}};
  EXPECT_THAT([&] { M::of_sorted(out_of_order); },
              ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(
                  "of_sorted: the key at position 3 is not greater than the one before it")));
  EXPECT_THAT([&] { M::of_sorted(as_pairs); },
              ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(
                  "of_sorted: the key at position 2 is not greater than the one before it")));
}

// Values that can be copied but not assigned, as a map of them may hold; and pairs whose parts
// convert to the key and the value only explicitly narrowed.
struct frozen {
  // A const member removes assignment but not copying, so the map has to construct values in place
  // and can never overwrite one.
  const int v;
};
TEST(Map, ValuesThatCannotBeAssignedAndPairsThatNarrow) {
  using F = Tree::Make_map<int_order, frozen>;
  // Key 2 is bound in both and becomes 20 + 5 = 25; keys 1 and 3 carry their values over.
  const F::map a = F::of({{1, {10}}, {2, {20}}}), b = F::of({{2, {5}}, {3, {7}}});
  const auto sum = [](const K&, const frozen& x, const frozen& y) {
    return std::optional<frozen>(frozen{x.v + y.v});
  };
  // frozen has no operator==, so the results are unpacked into pairs of plain integers to be
  // compared.
  std::vector<std::pair<K, int>> united;
  for (const auto& [k, v] : F::union_with(sum, a, b))
    united.emplace_back(k, v.v);
  EXPECT_EQ(united, (std::vector<std::pair<K, int>>{{1, 10}, {2, 25}, {3, 7}}));
  using Narrow = Tree::Make_map<int_order, int>;
  const std::vector<std::pair<long long, long long>> wide{{2, 20}, {1, 10}};
  EXPECT_EQ(Narrow::bindings(Narrow::of(wide)), (std::vector<Narrow::binding>{{1, 10}, {2, 20}}));
}

// A function that drops the caller's last reference to an operand, as one holding it elsewhere
// may: the walk holds its own. (AddressSanitizer sees a walk that would go on in freed nodes.)
M::map held_elsewhere;
TEST(Map, FunctionsThatDropTheOperandsLeaveTheWalkItsOwnReference) {
  std::mt19937_64 random(19);
  // 300 draws from 200 keys bind about three quarters of them, so two such maps share many keys
  // and the function given to inter_with is sure to be called in practice.
  const auto fresh = [&random] { return random_map_of(random, 300, 200).map; };
  const M::map m1 = fresh();
  held_elsewhere = fresh();
  // Computed before inter_with runs, since its function empties held_elsewhere and the second
  // operand could not be read afterwards.
  const model expected_both = [&] {
    model both;
    for (const auto& [k, v] : m1)
      if (const auto v2 = M::find(k, held_elsewhere)) both.emplace(k, v + *v2);
    return both;
  }();
  const M::map both = M::inter_with(
      [](const K&, const V& v1, const V& v2) -> std::optional<V> {
        // held_elsewhere is also the operand passed by reference below, so the first call empties
        // that variable in the middle of the walk.
        held_elsewhere = M::empty;
        return v1 + v2;
      },
      m1, held_elsewhere);
  EXPECT_TRUE(same(both, expected_both));
  held_elsewhere = m1;
  // Drawn keys are below 200, so 1000 becomes a new last key. The first operand is then a proper
  // prefix of the second and orders before it.
  EXPECT_EQ(M::compare(
                [](const V& a, const V& b) {
                  held_elsewhere = M::empty;
                  return test::three_way(a, b);
                },
                held_elsewhere, M::add(1000, 0, m1)),
            -1);
}

// Failures raised by compare, by a copy of a value (as an allocation inside it would), by the
// allocation of a node, or by the function a member is given, at every point where one can
// happen: each reaches the caller as thrown, both operands keep their bindings and identity, and
// no node is left behind.
struct injected {};
// Counts the points where a failure could happen and throws at a chosen one. With countdown 2 the
// first tick lowers it to 1 and the second to 0 and throws; at 0 it stays disarmed, so later ticks
// are counted but do not throw.
struct trigger {
  long calls = 0;
  long countdown = 0;  // the call that fails, counting from 1; 0: none
  void tick() {
    ++calls;
    if (countdown > 0 && --countdown == 0) throw injected{};
  }
};
// Global because compare is a static member and a copy constructor takes no further argument, so
// neither could be handed a trigger.
trigger failing;
struct failing_order {
  using element = int;
  static int compare(int a, int b) {
    failing.tick();
    return test::three_way(a, b);
  }
};
// A plain function, so that it can be named as a template argument of the allocation policy.
void tick_failing() { failing.tick(); }
// Declaring the copy constructor suppresses the implicit move constructor, so what looks like a
// move also copies and ticks. Assignment and construction from an int do not tick.
struct fragile_value {  // its copies fail on demand
  int v;
  explicit fragile_value(int v) : v(v) {}
  fragile_value(const fragile_value& other) : v(other.v) { failing.tick(); }
  fragile_value& operator=(const fragile_value&) = default;
};

TEST(MapExceptionSafety, FailureAtAnyPointLeavesBothMapsAndLeaksNothing) {
  using memory = test::counted<test::failing_allocation<tick_failing>>;
  using F = Tree::Make_map<failing_order, fragile_value, memory>;
  // a binds the even keys 0 to 28 and b binds 1, 4, 7 and so on to 28, so they share 4, 10, 16, 22
  // and 28 and each has keys of its own.
  F::map a = F::empty, b = F::empty;
  for (int k = 0; k < 30; k += 2)
    a = F::add(k, fragile_value(k), a);
  for (int k = 1; k < 30; k += 3)
    b = F::add(k, fragile_value(10 * k), b);
  std::vector<F::binding> unsorted;
  for (int k : {5, 3, 5, 8, 1, 3})
    unsorted.push_back({k, fragile_value(k)});
  // Made ahead of the runs, so that the copies needed to build it are not counted as points of
  // of_sorted.
  const std::vector<F::binding> sorted = F::bindings(a);
  const auto sum = [](const int&, const fragile_value& x, const fragile_value& y) {
    failing.tick();
    if ((x.v + y.v) % 2 == 0) return std::optional<fragile_value>();
    return std::optional<fragile_value>(fragile_value(x.v + y.v));
  };
  // Keeps the keys that 3 does not divide, whatever the name says: of a's keys it drops 0, 6, 12,
  // 18 and 24, so both parts of a partition get nodes.
  const auto odd = [](const int& k, const fragile_value&) {
    failing.tick();
    return k % 3 != 0;
  };
  // Each operation discards its result, so the nodes it built are released before in_use is read
  // again. The operands are the same at each run, which the counting below depends on.
  const std::vector<std::pair<std::string, std::function<void()>>> operations{
      {"add", [&] { F::add(7, fragile_value(1), a); }},
      {"remove", [&] { F::remove(8, a); }},
      {"update",
       [&] {
         F::update(
             8, [](const std::optional<fragile_value>& v) { return v; }, a);
       }},
      {"find", [&] { F::find(8, a); }},
      {"of", [&] { F::of(unsorted); }},
      {"of_sorted", [&] { F::of_sorted(sorted); }},
      {"union_", [&] { F::union_(a, b); }},
      {"union_with", [&] { F::union_with(sum, a, b); }},
      {"inter_with", [&] { F::inter_with(sum, a, b); }},
      {"diff", [&] { F::diff(a, b); }},
      {"filter", [&] { F::filter(odd, a); }},
      {"partition", [&] { F::partition(odd, a); }},
      {"split", [&] { F::split(9, a); }},
      {"map_values",
       [&] {
         F::map_values([](const int&, const fragile_value& x) { return fragile_value(x.v + 1); },
                       a);
       }},
  };
  // Folds each value into its key, so a changed value shows as well: key 4 gives 4004 in a and
  // 40004 in b. Binding by reference makes no copies, hence no ticks.
  const auto keys_of = [](const F::map& m) {
    std::vector<int> keys;
    for (const auto& [k, v] : m)
      keys.push_back(k + 1000 * v.v);
    return keys;
  };
  const std::vector<int> a_keys = keys_of(a), b_keys = keys_of(b);
  for (const auto& [name, run] : operations) {
    SCOPED_TRACE(name);
    const std::int64_t live = memory::in_use;
    // A first run with the trigger disarmed counts the points of failure; the loop then fails each
    // of them in turn. This needs an operation to tick the same number of times whenever it is
    // repeated.
    failing = {};
    run();
    const long calls = failing.calls;
    // With no points the loop below would be empty and the operation would pass untested.
    ASSERT_GT(calls, 0) << "nothing to fail";
    ASSERT_EQ(memory::in_use, live);
    for (long k = 1; k <= calls; ++k) {
      failing = {0, k};
      ASSERT_THROW(run(), injected) << "point " << k << " of " << calls;
      // Counting goes on after the throw, so a total of exactly k shows that unwinding made no
      // comparison, copy or allocation that ticks.
      ASSERT_EQ(failing.calls, k) << "went on after the failure at point " << k;
      failing = {};
      // Back at the count from before the run: the nodes built up to the failure have been
      // released.
      ASSERT_EQ(memory::in_use, live) << "leaked, failure at point " << k;
      ASSERT_EQ(keys_of(a), a_keys);
      ASSERT_EQ(keys_of(b), b_keys);
    }
  }
  // The trigger outlives this test, so its counts are cleared at the end.
  failing = {};
}

}  // namespace
