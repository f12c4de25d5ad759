// The builders against the persistent members: every tree a builder yields is the one the same
// calls of the members build, with the same calls of compare; the start set and every tree handed
// out stay as they were; a failure at any compare or copy leaves the builder as it was.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <avlset/map.hpp>

#include "test_support.hpp"

namespace {

using test::recorded_order;

template <class Memory>
class Builders : public ::testing::Test {};
TYPED_TEST_SUITE(Builders, test::memory_policies, test::policy_names);

// Random steps from a random start, each one an add, a remove, or a tree handed out, as the pair's
// first number says modulo 3.
TYPED_TEST(Builders, BuildWhatTheMembersBuildAndLeaveWhatTheyHandedOutAlone) {
  using R = Tree::Make<recorded_order, TypeParam>;
  EXPECT_TRUE(
      rc::check([](const std::vector<int>& start, const std::vector<std::pair<int, int>>& raw) {
        const typename R::tree begun = R::of(start);
        const std::string begun_shape = test::shape(begun);
        typename R::builder b(begun);
        typename R::tree expected = begun;
        std::vector<std::pair<typename R::tree, std::string>> handed_out;
        for (const auto& [kind, key] : raw) {
          const int k = key % 64;
          switch ((kind % 3 + 3) % 3) {
            case 0:
            case 1: {
              const bool adding = (kind % 3 + 3) % 3 == 0;
              recorded_order::calls.clear();
              const typename R::tree next = adding ? R::add(k, expected) : R::remove(k, expected);
              const auto member_calls = recorded_order::calls;
              recorded_order::calls.clear();
              const bool changed = adding ? b.add(k) : b.remove(k);
              RC_ASSERT(recorded_order::calls == member_calls);
              RC_ASSERT(changed == (next != expected));
              expected = next;
              break;
            }
            default: {
              const typename R::tree out = b.persistent();
              handed_out.emplace_back(out, test::shape(out));
            }
          }
          RC_ASSERT(test::shape(b.persistent()) == test::shape(expected));
          RC_ASSERT(b.mem(k) == R::mem(k, expected));
        }
        RC_ASSERT(test::shape(begun) == begun_shape);
        for (const auto& [t, shape] : handed_out) {
          RC_ASSERT(test::shape(t) == shape);
          RC_ASSERT(test::violation<recorded_order>(t).empty());
        }
      }));
}

// Started from a shared set, the first add copies one path; the set it started from keeps its
// nodes.
TEST(Builders, FirstAddFromASharedSetCopiesItsPathOnly) {
  using counted = test::counted<Tree::sharable_memory>;
  using S = Tree::Make<test::int_order, counted>;
  std::vector<std::int64_t> xs(1'000'000);
  for (std::size_t i = 0; i < xs.size(); ++i)
    xs[i] = static_cast<std::int64_t>(2 * i);
  const S::tree shared = S::of_sorted(xs);
  const std::int64_t before = counted::in_use;
  S::builder b(shared);
  EXPECT_EQ(counted::in_use, before) << "starting took nodes";
  EXPECT_TRUE(b.add(777));
  EXPECT_LE(counted::in_use - before, 2 * height(shared) + 2) << "more than a path copied";
  EXPECT_EQ(S::cardinal(shared), xs.size());
}

// Thrown by the orderings and elements below, at the call a countdown chooses.
struct injected {};
long countdown = 0;
void tick() {
  if (countdown > 0 && --countdown == 0) throw injected();
}
struct failing_order {
  using element = int;
  static int compare(int a, int b) {
    tick();
    return test::three_way(a, b);
  }
};
struct fragile {
  int key;
  explicit fragile(int key) : key(key) {}
  fragile(const fragile& other) : key(other.key) { tick(); }
  fragile& operator=(const fragile&) = default;
};
std::ostream& operator<<(std::ostream& out, const fragile& f) { return out << f.key; }
struct fragile_order {
  using element = fragile;
  static int compare(const fragile& a, const fragile& b) { return test::three_way(a.key, b.key); }
};

// Each of the builder's calls, failing at its k-th compare or copy for every k it makes.
template <class S, class Make>
void sweep(Make element) {
  using counted = typename S::tree::memory;
  typename S::tree start = S::empty;
  for (int x = 0; x < 60; x += 3)
    start = S::add(element(x), start);
  typename S::builder b(start);
  b.add(element(100));
  const typename S::tree handed = b.persistent();
  const std::string start_shape = test::shape(start), handed_shape = test::shape(handed);
  for (const int x : {1, 30, 31, 57, 200}) {
    for (const bool adding : {true, false}) {
      for (long k = 1;; ++k) {
        const std::string was = test::shape(b.persistent());
        const std::int64_t live = counted::in_use;
        countdown = k;
        bool threw = false;
        try {
          adding ? b.add(element(x)) : b.remove(element(x));
        } catch (const injected&) {
          threw = true;
        }
        countdown = 0;
        if (!threw) break;
        ASSERT_EQ(test::shape(b.persistent()), was) << "failure at call " << k;
        ASSERT_EQ(counted::in_use, live) << "failure at call " << k << " leaked";
      }
    }
  }
  EXPECT_EQ(test::shape(start), start_shape);
  EXPECT_EQ(test::shape(handed), handed_shape);
}

TYPED_TEST(Builders, FailuresAtAnyCompareOrCopyLeaveTheBuilderAsItWas) {
  using memory = test::counted<TypeParam>;
  sweep<Tree::Make<failing_order, memory>>([](int x) { return x; });
  sweep<Tree::Make<fragile_order, memory>>([](int x) { return fragile(x); });
}

// The map builder rebinds, unbinds and updates as the members do.
TYPED_TEST(Builders, MapBuilderBuildsWhatTheMembersBuild) {
  using M = Tree::Make_map<recorded_order, int, TypeParam>;
  typename M::map expected = M::of({{1, 10}, {5, 50}, {9, 90}});
  typename M::builder b(expected);
  const auto bump = [](const std::optional<int>& v) -> std::optional<int> {
    if (!v) return 7;
    if (*v > 40) return std::nullopt;
    return *v + 1;
  };
  for (int i = 0; i < 200; ++i) {
    const int k = (i * 37) % 23;
    recorded_order::calls.clear();
    switch (i % 3) {
      case 0: {
        const bool unbound = !M::mem(k, expected);
        recorded_order::calls.clear();
        expected = M::add(k, i, expected);
        const auto calls = recorded_order::calls;
        recorded_order::calls.clear();
        EXPECT_EQ(b.add(k, i), unbound);
        EXPECT_EQ(recorded_order::calls, calls);
        break;
      }
      case 1: {
        const typename M::map next = M::remove(k, expected);
        EXPECT_EQ(b.remove(k), next != expected);
        expected = next;
        break;
      }
      default:
        expected = M::update(k, bump, expected);
        b.update(k, bump);
    }
    ASSERT_EQ(M::bindings(b.persistent()), M::bindings(expected));
    ASSERT_EQ(test::heights(b.persistent()), test::heights(expected));
  }
}

}  // namespace
