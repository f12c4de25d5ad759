// The compact sets' builders against their members: every tree a builder yields is the one the
// same calls of the members build, with the same calls of compare, in place or not; the start set
// and every tree handed out stay as they were; a failure at any compare, copy or allocation leaves
// the builder as it was; code that a copy runs may reach back into the builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <avlset/compact.hpp>

#include "compact_support.hpp"

namespace {

using test::recorded_order;

// A small leaf capacity, so that sets of a few hundred have a top of several levels.
template <class Ord, class Memory = Tree::sharable_memory>
using compact = Tree::detail::compact_members<Ord, Memory, 16>;

template <class Memory>
class CompactBuilders : public ::testing::Test {};
TYPED_TEST_SUITE(CompactBuilders, test::memory_policies, test::policy_names);

// Random adds and removes from random starts, with a hand-out now and then, so that some changes
// are made in place and some copy the way: the shape, the answer and the calls of compare are the
// member's every time, and what was handed out stays as it was.
TYPED_TEST(CompactBuilders, BuildWhatTheMembersBuildAndLeaveWhatTheyHandedOutAlone) {
  using S = compact<recorded_order, TypeParam>;
  for (const std::uint64_t seed : {1, 2, 3, 4}) {
    std::mt19937_64 random(seed);
    const int universe = seed % 2 == 0 ? 60 : 600;
    std::vector<int> start;
    for (std::uint64_t i = random() % 400; i > 0; --i)
      start.push_back(static_cast<int>(random() % universe));
    const typename S::tree begun = S::of(start);
    const std::string begun_shape = test::shape(begun);
    typename S::builder b(begun);
    typename S::tree expected = begun;
    std::vector<std::pair<typename S::tree, std::string>> handed_out;
    for (int step = 0; step < 3000; ++step) {
      const int x = static_cast<int>(random() % universe);
      const auto kind = random() % 40;
      if (kind == 0) {
        const typename S::tree out = b.persistent();
        handed_out.emplace_back(out, test::shape(out));
        continue;
      }
      // More adds than removes while small, so that leaves fill and split as well as shrink.
      const bool adding = kind % 2 == 1 || S::cardinal(expected) < 100;
      recorded_order::calls.clear();
      const typename S::tree next = adding ? S::add(x, expected) : S::remove(x, expected);
      const auto member_calls = recorded_order::calls;
      recorded_order::calls.clear();
      const bool changed = adding ? b.add(x) : b.remove(x);
      ASSERT_EQ(recorded_order::calls, member_calls) << "seed " << seed << " step " << step;
      ASSERT_EQ(changed, next != expected);
      expected = next;
      const typename S::tree built = b.persistent();
      ASSERT_EQ(test::shape(built), test::shape(expected)) << "seed " << seed << " step " << step;
      ASSERT_EQ(test::violation<recorded_order>(built), "");
      ASSERT_EQ(b.mem(x), S::mem(x, expected));
    }
    EXPECT_EQ(test::shape(begun), begun_shape);
    for (const auto& [t, shape] : handed_out)
      EXPECT_EQ(test::shape(t), shape);
  }
}

// The hand-outs above make every change after one copy its way; here most are made in place,
// between rare hand-outs, on sets large enough for a deep top, and checked against std::set.
TYPED_TEST(CompactBuilders, ChangesInPlaceKeepTheSetWhole) {
  using S = Tree::Make_compact<test::int_order, TypeParam>;
  std::mt19937_64 random(9);
  typename S::builder b;
  std::set<std::int64_t> model;
  std::vector<std::pair<typename S::tree, std::vector<std::int64_t>>> handed_out;
  for (int i = 0; i < 60000; ++i) {
    const auto x = static_cast<std::int64_t>(random() % 40000);
    if (i < 20000 || random() % 2 == 0) {
      ASSERT_EQ(b.add(x), model.insert(x).second);
    } else {
      ASSERT_EQ(b.remove(x), model.erase(x) == 1);
    }
    if (i % 5000 == 0) {
      const typename S::tree out = b.persistent();
      ASSERT_EQ(test::violation<test::int_order>(out), "") << "after step " << i;
      handed_out.emplace_back(out, std::vector<std::int64_t>(out.begin(), out.end()));
    }
  }
  const typename S::tree built = b.persistent();
  ASSERT_EQ(test::violation<test::int_order>(built), "");
  ASSERT_TRUE(std::equal(built.begin(), built.end(), model.begin(), model.end()));
  for (const auto& [t, elements] : handed_out) {
    ASSERT_EQ(test::violation<test::int_order>(t), "");
    ASSERT_TRUE(std::equal(t.begin(), t.end(), elements.begin(), elements.end()));
  }
}

// Started from a shared set, the first add copies one leaf and the path above it; the set it
// started from keeps its blocks.
TEST(CompactBuilders, FirstAddFromASharedSetCopiesItsPathOnly) {
  using counted = test::counted<Tree::sharable_memory>;
  using S = Tree::Make_compact<test::int_order, counted>;
  std::vector<std::int64_t> xs(100'000);
  for (std::size_t i = 0; i < xs.size(); ++i)
    xs[i] = static_cast<std::int64_t>(2 * i);
  const S::tree shared = S::of_sorted(xs);
  const std::int64_t before = counted::in_use;
  S::builder b(shared);
  EXPECT_EQ(counted::in_use, before) << "starting took blocks";
  EXPECT_TRUE(b.add(777));
  EXPECT_LE(counted::in_use - before, height(shared) + 4) << "more than a path copied";
  EXPECT_TRUE(b.add(779)) << "the second add, in the builder's own leaf";
  EXPECT_EQ(S::cardinal(shared), xs.size());
  EXPECT_EQ(S::cardinal(b.persistent()), xs.size() + 2);
  EXPECT_FALSE(S::mem(777, shared));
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
// Copies that may fail; moves of its own, which cannot, or none, so that its moves are copies.
template <bool Moves>
struct fragile {
  int key;
  explicit fragile(int key) : key(key) {}
  fragile(const fragile& other) : key(other.key) { tick(); }
  fragile& operator=(const fragile& other) {
    tick();
    key = other.key;
    return *this;
  }
  fragile(fragile&& other) noexcept requires Moves : key(other.key) {}
  fragile& operator=(fragile&& other) noexcept requires Moves {
    key = other.key;
    return *this;
  }
};
template <bool Moves>
std::ostream& operator<<(std::ostream& out, const fragile<Moves>& f) {
  return out << f.key;
}
template <bool Moves>
struct fragile_order {
  using element = fragile<Moves>;
  static int compare(const element& a, const element& b) { return test::three_way(a.key, b.key); }
};

// Each of the builder's calls, failing at its k-th compare, copy or allocation for every k it
// makes, on a builder that shares its set and on one that shares nothing.
template <class Ord, class Memory, class Make>
void sweep(Make element) {
  using S = compact<Ord, Memory>;
  using counted = Memory;
  typename S::tree start = S::empty;
  for (int x = 0; x < 300; x += 3)
    start = S::add(element(x), start);
  typename S::builder shared(start), own;
  for (int x = 0; x < 300; x += 3)
    own.add(element(x));
  shared.add(element(1000));
  const typename S::tree handed = shared.persistent();
  const std::string start_shape = test::shape(start), handed_shape = test::shape(handed);
  for (typename S::builder* b : {&shared, &own}) {
    for (const int x : {1, 30, 31, 148, 150, 299, 400}) {
      for (const bool adding : {true, false}) {
        for (long k = 1;; ++k) {
          const std::string was = test::shape(b->persistent());
          const std::int64_t live = counted::in_use;
          countdown = k;
          bool threw = false;
          try {
            adding ? b->add(element(x)) : b->remove(element(x));
          } catch (const injected&) {
            threw = true;
          }
          countdown = 0;
          if (!threw) break;
          ASSERT_EQ(test::shape(b->persistent()), was) << "failure at call " << k;
          ASSERT_EQ(counted::in_use, live) << "failure at call " << k << " leaked";
        }
      }
    }
    EXPECT_EQ(test::violation<Ord>(b->persistent()), "");
  }
  EXPECT_EQ(test::shape(start), start_shape);
  EXPECT_EQ(test::shape(handed), handed_shape);
}

TYPED_TEST(CompactBuilders, FailuresAtAnyCompareOrCopyLeaveTheBuilderAsItWas) {
  using memory = test::counted<TypeParam>;
  sweep<failing_order, memory>([](int x) { return x; });
  sweep<fragile_order<true>, memory>([](int x) { return fragile<true>(x); });
  sweep<fragile_order<false>, memory>([](int x) { return fragile<false>(x); });
}

TEST(CompactBuilders, FailuresAtAnyAllocationLeaveTheBuilderAsItWas) {
  sweep<test::int_order, test::counted<test::failing_allocation<tick>>>([](int x) { return x; });
}

// An element whose copy runs a hook, and whose end another: code that reaches into a builder
// while the builder copies the element it adds, or drops one. Its moves, which run in place, do
// not.
struct hooked {
  int key;
  static inline std::function<void()> on_copy, on_end;
  explicit hooked(int key) : key(key) {}
  hooked(const hooked& other) : key(other.key) {
    if (on_copy) std::exchange(on_copy, nullptr)();
  }
  hooked(hooked&&) noexcept = default;
  hooked& operator=(const hooked&) = default;
  hooked& operator=(hooked&&) noexcept = default;
  ~hooked() {
    if (on_end) std::exchange(on_end, nullptr)();
  }
};
struct hooked_order {
  using element = hooked;
  static int compare(const hooked& a, const hooked& b) { return test::three_way(a.key, b.key); }
};

std::vector<int> keys_of(const compact<hooked_order>::tree& t) {
  std::vector<int> keys;
  for (const hooked& h : t)
    keys.push_back(h.key);
  return keys;
}

// The hook hands the set out, changes it, or puts another set in the builder, while the builder is
// between its search and a change it would make in place: the change is made on what the hook
// left, and nothing shared is changed.
TEST(CompactBuilders, CopiesThatReachBackSeeTheBuilderWhole) {
  using S = compact<hooked_order>;
  std::vector<int> twenty;
  for (int k = 0; k < 20; ++k)
    twenty.push_back(k);
  const auto fresh_builder = [] {
    S::builder b;
    for (int k = 0; k < 20; ++k)
      b.add(hooked(k));
    return b;
  };

  S::builder b = fresh_builder();
  S::tree handed;
  hooked::on_copy = [&] { handed = b.persistent(); };
  EXPECT_TRUE(b.add(hooked(100)));
  EXPECT_EQ(keys_of(handed), twenty);
  EXPECT_EQ(S::cardinal(b.persistent()), 21U);

  S::builder c = fresh_builder();
  hooked::on_copy = [&] { c.add(hooked(7)), c.remove(hooked(3)), c.add(hooked(200)); };
  EXPECT_TRUE(c.add(hooked(50)));
  std::vector<int> expected = twenty;
  expected.erase(expected.begin() + 3);
  expected.push_back(50);
  expected.push_back(200);
  EXPECT_EQ(keys_of(c.persistent()), expected);
  EXPECT_EQ(test::violation<hooked_order>(c.persistent()), "");

  S::builder d = fresh_builder();
  S::builder other(S::of({hooked(300), hooked(301)}));
  const S::tree others = other.persistent();
  hooked::on_copy = [&] { d = std::move(other); };
  EXPECT_TRUE(d.add(hooked(5000)));
  EXPECT_EQ(keys_of(d.persistent()), (std::vector<int>{300, 301, 5000}));
  EXPECT_EQ(keys_of(others), (std::vector<int>{300, 301}));

  // Moved away, the builder is empty, and the change is made on that.
  S::builder e = fresh_builder();
  std::optional<S::builder> away;
  hooked::on_copy = [&] { away.emplace(std::move(e)); };
  EXPECT_TRUE(e.add(hooked(2000)));
  EXPECT_EQ(keys_of(e.persistent()), (std::vector<int>{2000}));
  EXPECT_EQ(keys_of(away->persistent()), twenty);
}

// A change made as the member makes it, on a builder whose set is handed out, replaces what a
// copy of x did to the builder meanwhile; the elements of the set so replaced end once the
// builder holds the change's result whole, and what their end does to it stays done.
TEST(CompactBuilders, ElementsOfAReplacedSetEndOnceTheBuilderIsWhole) {
  using S = compact<hooked_order>;
  S::builder b;
  std::vector<int> evens;
  for (int k = 0; k < 28; k += 2) {
    b.add(hooked(k));
    evens.push_back(k);
  }
  const S::tree kept = b.persistent();  // shared: the next add is the member's
  std::string seen = "nothing";
  hooked::on_copy = [&] {
    b.remove(hooked(6));
    hooked::on_end = [&] {
      const S::tree now = b.persistent();
      seen = test::violation<hooked_order>(now) + (S::mem(hooked(1), now) ? "with 1" : "without 1");
      b.add(hooked(100));
    };
  };
  EXPECT_TRUE(b.add(hooked(1)));
  hooked::on_copy = hooked::on_end = nullptr;
  EXPECT_EQ(seen, "with 1");
  std::vector<int> expected = evens;
  expected.insert(expected.begin() + 1, 1);
  expected.push_back(100);
  EXPECT_EQ(keys_of(b.persistent()), expected);
  EXPECT_EQ(test::violation<hooked_order>(b.persistent()), "");
  EXPECT_EQ(keys_of(kept), evens);
}

// An element whose end, while armed, reaches into the builder it is set to watch.
struct tracked;
struct tracked_order {
  using element = tracked;
  static int compare(const tracked& a, const tracked& b);
};
struct tracked {
  int key;
  static inline bool armed = false, saw_five = true;
  ~tracked();
};
int tracked_order::compare(const tracked& a, const tracked& b) {
  return test::three_way(a.key, b.key);
}
compact<tracked_order>::builder* watched = nullptr;
tracked::~tracked() {
  if (!armed || key != 5) return;
  armed = false;
  saw_five = watched->mem(tracked{5});
  watched->add(tracked{1000});
}

// The element removed ends once the builder holds the set without it, and what its end does to
// the builder stays done.
TEST(CompactBuilders, TheElementRemovedEndsAfterTheChange) {
  using S = compact<tracked_order>;
  for (const int last : {5, 9}) {  // 5 at the end of its leaf, and within it
    S::builder b;
    for (int k = 0; k <= last; ++k)
      b.add(tracked{k});
    watched = &b;
    tracked::armed = true;
    tracked::saw_five = true;
    EXPECT_TRUE(b.remove(tracked{5}));
    EXPECT_FALSE(tracked::armed) << "the removed element has not ended";
    EXPECT_FALSE(tracked::saw_five);
    EXPECT_TRUE(b.mem(tracked{1000}));
    EXPECT_FALSE(b.mem(tracked{5}));
    EXPECT_EQ(S::cardinal(b.persistent()), static_cast<std::size_t>(last + 1));
    EXPECT_EQ(test::violation<tracked_order>(b.persistent()), "");
    watched = nullptr;
    tracked::armed = false;
  }
}

}  // namespace
