// The builders against the persistent members: every tree a builder yields is the one the same
// calls of the members build, with the same calls of compare; the start set and every tree handed
// out stay as they were; a failure at any compare or copy leaves the builder as it was.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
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
  S::tree built;
  {
    S::builder b(shared);
    EXPECT_EQ(counted::in_use, before) << "starting took nodes";
    EXPECT_TRUE(b.add(777));
    built = b.persistent();
  }
  // The builder is gone with the blocks it kept aside: what stays in use is what it built, x's
  // node and the copies: of the path, and of the few nodes beside it that the joins rotate.
  const std::int64_t copied = counted::in_use - before - 1;
  EXPECT_LE(copied, height(shared) + 4) << "more than a path copied";
  EXPECT_EQ(S::cardinal(shared), xs.size());
  EXPECT_EQ(S::cardinal(built), xs.size() + 1);
}

// A builder that started empty and has handed nothing out shares no node, so it puts no block
// aside: what it holds is its nodes.
TEST(Builders, BuilderSharingNothingKeepsNoBlocksAside) {
  using counted = test::counted<Tree::sharable_memory>;
  using S = Tree::Make<test::int_order, counted>;
  const std::int64_t before = counted::in_use;
  S::builder b;
  for (std::int64_t x = 0; x < 1000; ++x)
    b.add((x * 7919) % 1000);
  for (std::int64_t x = 0; x < 1000; x += 2)
    b.remove(x);
  EXPECT_EQ(counted::in_use - before, 500);
}

struct by_key {
  using element = Tree::binding<std::int64_t, int>;
  static int compare(const element& a, const element& b) { return test::three_way(a.key, b.key); }
};

// An element whose destructor, while armed, reaches into a builder: the one it is set to watch.
struct tracked;
struct tracked_order {
  using element = tracked;
  static int compare(const tracked& a, const tracked& b);
};
struct tracked {
  int key;
  static inline bool armed = false, saw_seven = false;
  ~tracked();
};
int tracked_order::compare(const tracked& a, const tracked& b) {
  return test::three_way(a.key, b.key);
}
Tree::Make<tracked_order>::builder* watched = nullptr;
tracked::~tracked() {
  if (!armed || key != 5) return;
  armed = false;
  saw_seven = watched->mem(tracked{7});
  watched->add(tracked{1000});
}

// Code the builder calls between its search and its change, which reaches back into it: update's
// function, and an element's destructor, which runs as a removal drops its node. Each sees the
// builder as its last change left it, and what it does stays done.
TEST(Builders, CodeThatReachesBackIntoTheBuilderSeesItWhole) {
  using M = Tree::Make_map<test::int_order, int>;
  M::builder m;
  for (int k = 0; k < 32; ++k)
    m.add(k, k);
  m.update(20, [&m](const std::optional<int>& v) -> std::optional<int> {
    for (int k = 0; k < 16; ++k)
      m.remove(k);
    return v.value_or(0) + 100;
  });
  m.update(25, [&m](const std::optional<int>&) -> std::optional<int> {
    for (int k = 100; k < 164; ++k)
      m.add(k, k);
    return std::nullopt;
  });
  std::map<std::int64_t, int> expected;
  for (int k = 16; k < 32; ++k)
    expected[k] = k == 20 ? 120 : k;
  expected.erase(25);
  for (int k = 100; k < 164; ++k)
    expected[k] = k;
  const M::map built = m.persistent();
  ASSERT_EQ(test::violation<by_key>(built), "");
  std::vector<Tree::binding<std::int64_t, int>> bindings;
  for (const auto& [k, v] : expected)
    bindings.push_back({k, v});
  EXPECT_EQ(M::bindings(built), bindings);

  // The element removed ends once the builder holds the set without it.
  Tree::Make<tracked_order>::builder b;
  for (int k = 0; k < 10; ++k)
    b.add(tracked{k});
  watched = &b;
  tracked::armed = true;
  EXPECT_TRUE(b.remove(tracked{5}));
  EXPECT_FALSE(tracked::armed) << "the removed element has not ended";
  EXPECT_TRUE(tracked::saw_seven);
  EXPECT_TRUE(b.mem(tracked{1000}));
  EXPECT_FALSE(b.mem(tracked{5}));
  EXPECT_EQ(Tree::Make<tracked_order>::cardinal(b.persistent()), 10U);
  watched = nullptr;
}

// An element whose copy, which may throw, runs a hook: code that reaches into a builder while the
// builder copies the element it adds.
struct hooked {
  int key;
  static inline std::function<void()> on_copy;
  explicit hooked(int key) : key(key) {}
  hooked(const hooked& other) : key(other.key) {
    if (on_copy) std::exchange(on_copy, nullptr)();
  }
  hooked& operator=(const hooked&) = default;
};
struct hooked_order {
  using element = hooked;
  static int compare(const hooked& a, const hooked& b) { return test::three_way(a.key, b.key); }
};

// The hook hands the set out, or puts another set in the builder, while the builder is between
// its search and its change: the change is made on what the hook left, and nothing else is
// changed in place that is shared.
TEST(Builders, CopiesThatHandOutOrReplaceTheSetLeaveItWhole) {
  using S = Tree::Make<hooked_order>;
  S::builder b;
  for (int k = 0; k < 20; ++k)
    b.add(hooked(k));
  S::tree handed;
  hooked::on_copy = [&] { handed = b.persistent(); };
  EXPECT_TRUE(b.add(hooked(100)));
  EXPECT_EQ(S::cardinal(handed), 20U);
  EXPECT_EQ(S::cardinal(b.persistent()), 21U);

  // A builder that shares nothing changes even these elements in place, until the hook moves
  // another builder's set into it.
  S::builder c;
  for (int k = 0; k < 20; ++k)
    c.add(hooked(k));
  S::builder other(S::of({hooked(300), hooked(301)}));
  hooked::on_copy = [&] { c = std::move(other); };
  EXPECT_TRUE(c.add(hooked(50)));
  const S::tree built = c.persistent();
  ASSERT_TRUE(test::is_avl<hooked_order>(built));
  std::vector<int> keys;
  for (const hooked& h : built)
    keys.push_back(h.key);
  EXPECT_EQ(keys, (std::vector<int>{50, 300, 301}));
  EXPECT_EQ(S::cardinal(handed), 20U);

  // A map's value whose copy adds to the map.
  using M = Tree::Make_map<test::int_order, hooked>;
  M::builder m;
  for (int k = 0; k < 40; k += 2)
    m.add(k, hooked(k));
  hooked::on_copy = [&] {
    for (int k = 1; k < 40; k += 2)
      m.add(k, hooked(k));
  };
  EXPECT_TRUE(m.add(100, hooked(100)));
  EXPECT_EQ(M::cardinal(m.persistent()), 41U);
  int previous = -1;
  for (const auto& [k, v] : m.persistent()) {
    EXPECT_LT(previous, k);
    EXPECT_EQ(k, v.key);
    previous = static_cast<int>(k);
  }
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

// An allocation can fail only before a change to the tree begins: the new element's node and the
// blocks put aside for copies come first.
TEST(Builders, FailuresAtAnyAllocationLeaveTheBuilderAsItWas) {
  sweep<Tree::Make<test::int_order, test::counted<test::failing_allocation<tick>>>>(
      [](int x) { return x; });
}

// The map builder's add, remove and update, failing at any compare, copy of a value, or call of
// update's function.
// A map's bindings and heights, as text.
int number(int v) { return v; }
int number(const fragile& v) { return v.key; }
template <class Map>
std::string picture(const Map& m) {
  std::string text;
  for (const auto& [k, v] : m)
    text += std::to_string(k) + ":" + std::to_string(number(v)) + " ";
  return text + test::heights(m);
}

// Of values that copy without throwing, the map builder changes its nodes in place; of fragile
// ones, as the members do.
template <class Memory, class V>
void map_sweep() {
  using M = Tree::Make_map<failing_order, V, Memory>;
  typename M::map start = M::empty;
  for (int k = 0; k < 60; k += 3)
    start = M::add(k, V(k), start);
  typename M::builder b(start);
  b.add(100, V(100));
  const typename M::map handed = b.persistent();
  const std::string start_picture = picture(start), handed_picture = picture(handed);
  const auto failing_bump = [](const std::optional<V>& v) -> std::optional<V> {
    tick();
    if (v && number(*v) % 2 == 0) return std::nullopt;
    return V(v ? number(*v) + 1 : 1);
  };
  for (const int k : {1, 30, 31, 57, 200}) {
    for (const int call : {0, 1, 2}) {
      for (long n = 1;; ++n) {
        const std::string was = picture(b.persistent());
        const std::int64_t live = Memory::in_use;
        countdown = n;
        bool threw = false;
        try {
          if (call == 0) b.add(k, V(k + 1000));
          if (call == 1) b.remove(k);
          if (call == 2) b.update(k, failing_bump);
        } catch (const injected&) {
          threw = true;
        }
        countdown = 0;
        if (!threw) break;
        ASSERT_EQ(picture(b.persistent()), was) << "call " << call << " failing at " << n;
        ASSERT_EQ(Memory::in_use, live) << "call " << call << " failing at " << n << " leaked";
      }
    }
  }
  EXPECT_EQ(picture(start), start_picture);
  EXPECT_EQ(picture(handed), handed_picture);
}

TYPED_TEST(Builders, MapBuilderFailuresLeaveItAsItWas) {
  map_sweep<test::counted<TypeParam>, int>();
  map_sweep<test::counted<TypeParam>, fragile>();
}

// Large trees, every change following a hand-out, so that each copies what it changes: the trees
// stay ordered and balanced and hold what std::set holds, every one handed out stays as it was,
// and no change copies more nodes than the builder put aside for it (which a debug build
// asserts).
TYPED_TEST(Builders, ChangesAfterEachHandOutCopyWhatTheyChange) {
  using S = Tree::Make<test::int_order, TypeParam>;
  std::mt19937_64 random(9);
  typename S::builder b;
  std::set<std::int64_t> model;
  for (int i = 0; i < 20000; ++i) {
    const auto x = static_cast<std::int64_t>(random() % 40000);
    b.add(x);
    model.insert(x);
  }
  std::vector<std::pair<typename S::tree, std::vector<std::int64_t>>> handed_out;
  for (int i = 0; i < 4000; ++i) {
    const typename S::tree out = b.persistent();
    if (i % 500 == 0)
      handed_out.emplace_back(out, std::vector<std::int64_t>(out.begin(), out.end()));
    const auto x = static_cast<std::int64_t>(random() % 40000);
    if (random() % 2 == 0) {
      ASSERT_EQ(b.add(x), model.insert(x).second);
    } else {
      ASSERT_EQ(b.remove(x), model.erase(x) == 1);
    }
  }
  const typename S::tree built = b.persistent();
  ASSERT_EQ(test::violation<test::int_order>(built), "");
  ASSERT_TRUE(std::equal(built.begin(), built.end(), model.begin(), model.end()));
  for (const auto& [t, elements] : handed_out)
    ASSERT_TRUE(std::equal(t.begin(), t.end(), elements.begin(), elements.end()));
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
