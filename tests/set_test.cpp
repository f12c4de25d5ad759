// The set module that Make yields.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <forward_list>
#include <iterator>
#include <list>
#include <new>
#include <numeric>
#include <optional>
#include <random>
#include <ranges>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#include "test_support.hpp"

// Every call of the global operator new in this program (counted_new.cpp), so that a test can
// tell that something allocated nothing.
namespace test {
extern std::atomic<std::size_t> heap_allocations;
}
using test::heap_allocations;

// Whether the counting operator new is the one called: valgrind puts its own in its place.
bool new_is_counted() {
  const std::size_t before = heap_allocations.load();
  ::operator delete(::operator new(1));
  return heap_allocations.load() != before;
}

namespace {

using test::int_order;
using test::key_order;
using test::keyed;

// A wrong ordering is refused by the concept, with one readable error.
struct no_compare {
  using element = int;
};
struct compare_by_string {
  using element = int;
  static std::string compare(int, int);
};
static_assert(Tree::ordering<int_order>);
static_assert(!Tree::ordering<no_compare>);
static_assert(!Tree::ordering<compare_by_string>);

// compare gives the order by its sign, so its result must be able to carry one: a signed integer
// of any width, or the ordering of <=>. The usual std::set habit, a < b returned as bool, is
// refused, as is an unsigned result, one merely convertible to int, a partial order, and a
// character type, whose signedness the platform chooses.
template <class Result>
struct compare_returning {
  using element = std::int64_t;
  static Result compare(element a, element b);
};
struct converts_to_int {
  operator int() const;  // NOLINT(google-explicit-constructor): the conversion is what is tested
};
static_assert(!Tree::ordering<compare_returning<bool>>);
static_assert(!Tree::ordering<compare_returning<unsigned>>);
static_assert(!Tree::ordering<compare_returning<std::size_t>>);
static_assert(!Tree::ordering<compare_returning<double>>);
static_assert(!Tree::ordering<compare_returning<converts_to_int>>);
static_assert(!Tree::ordering<compare_returning<std::partial_ordering>>);
static_assert(!Tree::ordering<compare_returning<char>>);
static_assert(!Tree::ordering<compare_returning<wchar_t>>);
static_assert(Tree::ordering<compare_returning<signed char>>);
static_assert(Tree::ordering<compare_returning<long long>>);
static_assert(Tree::ordering<compare_returning<short>>);
static_assert(Tree::ordering<compare_returning<std::strong_ordering>>);
static_assert(Tree::ordering<compare_returning<std::weak_ordering>>);

// Orderings whose results an int would narrow, and orderings by <=>.
struct by_difference {
  using element = std::int64_t;
  static std::int64_t compare(element a, element b) { return a - b; }
};
struct by_spaceship {
  using element = std::int64_t;
  static std::strong_ordering compare(element a, element b) { return a <=> b; }
};

// So is a memory policy that is not one.
struct no_blocks {
  using count = Tree::detail::atomic_count;
};
static_assert(!Tree::memory_policy<no_blocks>);
static_assert(!Tree::memory_policy<int_order>);

// 0, 1, ... count - 1.
std::vector<std::int64_t> up_to(std::int64_t count) {
  std::vector<std::int64_t> xs(static_cast<std::size_t>(count));
  std::iota(xs.begin(), xs.end(), 0);
  return xs;
}

template <class Memory>
class SetTest : public ::testing::Test {
 protected:
  using S = Tree::Make<int_order, Memory>;
  using K = Tree::Make<key_order, Memory>;
  using R = Tree::Make<test::recorded_order, Memory>;
};
TYPED_TEST_SUITE(SetTest, test::memory_policies, test::policy_names);

TYPED_TEST(SetTest, EmptinessAndSingletons) {
  using S = typename TestFixture::S;
  EXPECT_TRUE(S::is_empty(S::empty));
  EXPECT_FALSE(S::empty);
  const auto one = S::singleton(5);
  EXPECT_FALSE(S::is_empty(one));
  EXPECT_EQ(one->height, 1);
  EXPECT_EQ(one->value, 5);
  EXPECT_FALSE(S::mem(5, S::empty));
  EXPECT_TRUE(S::mem(5, one));
}

TYPED_TEST(SetTest, MemWalksOnePathComparingTheSoughtElementFirst) {
  using R = typename TestFixture::R;
  using calls = std::vector<std::pair<int, int>>;
  const auto s = R::of({1, 2, 3, 4, 5, 6, 7});
  test::recorded_order::calls.clear();
  EXPECT_TRUE(R::mem(3, s));
  EXPECT_EQ(test::recorded_order::calls, (calls{{3, 4}, {3, 2}, {3, 3}}));
  test::recorded_order::calls.clear();
  EXPECT_FALSE(R::mem(8, s));
  EXPECT_EQ(test::recorded_order::calls, (calls{{8, 4}, {8, 6}, {8, 7}}));
}

TYPED_TEST(SetTest, AscendingInsertionIsPerfectlyBalanced) {
  using S = typename TestFixture::S;
  const auto s = S::of({1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(s->height, 3);
  EXPECT_EQ(test::shape(s), "(((1)2(3))4((5)6(7)))");
}

TYPED_TEST(SetTest, AddKeepsThePresentElementAndReturnsTheSetItself) {
  using K = typename TestFixture::K;
  const auto s = K::of({{1, 0}, {2, 0}, {3, 0}});
  EXPECT_EQ(K::add({2, 7}, s), s);
  EXPECT_EQ(test::elements(s)[1], (keyed{2, 0}));
  EXPECT_EQ(K::remove({4, 0}, s), s);
  EXPECT_EQ(test::elements(K::remove({2, 7}, s)), (std::vector<keyed>{{1, 0}, {3, 0}}));
}

TYPED_TEST(SetTest, EmptyOperands) {
  using S = typename TestFixture::S;
  const auto s = S::of({3, 1, 2});
  EXPECT_EQ(S::union_(s, S::empty), s);
  EXPECT_EQ(S::union_(S::empty, s), s);
  EXPECT_TRUE(S::is_empty(S::inter(s, S::empty)));
  EXPECT_TRUE(S::is_empty(S::inter(S::empty, s)));
  EXPECT_EQ(S::diff(s, S::empty), s);
  EXPECT_TRUE(S::is_empty(S::diff(S::empty, s)));
}

TYPED_TEST(SetTest, Subset) {
  using S = typename TestFixture::S;
  const auto s = S::of({1, 2, 3}), t = S::of({0, 1, 2, 3, 4}), u = S::of({2, 9});
  struct row {
    typename S::tree s1, s2;
    bool expected;
  };
  for (const auto& [s1, s2, expected] : std::vector<row>{{S::empty, S::empty, true},
                                                         {S::empty, s, true},
                                                         {s, S::empty, false},
                                                         {s, s, true},
                                                         {s, t, true},
                                                         {t, s, false},
                                                         {u, t, false}}) {
    EXPECT_EQ(S::subset(s1, s2), expected) << test::shape(s1) << " in " << test::shape(s2);
  }
}

TYPED_TEST(SetTest, TheSecondOperandsElementSurvives) {
  using K = typename TestFixture::K;
  const auto first = K::of({{1, 1}, {2, 1}});
  const auto second = K::of({{2, 2}, {3, 2}});
  EXPECT_EQ(test::elements(K::union_(first, second)), (std::vector<keyed>{{1, 1}, {2, 2}, {3, 2}}));
  EXPECT_EQ(test::elements(K::inter(first, second)), (std::vector<keyed>{{2, 2}}));
}

TYPED_TEST(SetTest, FoldGoesInIncreasingOrder) {
  using S = typename TestFixture::S;
  using list = std::list<std::int64_t>;
  const auto push_front = [](std::int64_t x, list acc) {
    acc.push_front(x);
    return acc;
  };
  EXPECT_EQ(S::fold(push_front, S::of({2, 3, 1}), list{}), (list{3, 2, 1}));

  bool called = false;
  const auto never = [&](std::int64_t, int acc) {
    called = true;
    return acc;
  };
  EXPECT_EQ(S::fold(never, S::empty, 42), 42);
  EXPECT_FALSE(called);
}

TYPED_TEST(SetTest, IterCallsOncePerElementInIncreasingOrder) {
  using S = typename TestFixture::S;
  std::vector<std::int64_t> seen;
  S::iter([&](std::int64_t x) { seen.push_back(x); }, S::of({5, 1, 4, 2, 3}));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  S::iter([&](std::int64_t) { ADD_FAILURE() << "called on the empty set"; }, S::empty);
}

// f may drop the caller's last reference to the set it walks: the walk keeps it alive.
TYPED_TEST(SetTest, WalksSurviveTheCallerDroppingTheSet) {
  using S = typename TestFixture::S;
  auto s = S::of({1, 2, 3, 4, 5, 6, 7, 8});
  std::int64_t sum = 0;
  S::iter(
      [&](std::int64_t x) {
        s = S::empty;
        sum += x;
      },
      s);
  EXPECT_EQ(sum, 36);
}

TYPED_TEST(SetTest, IsABidirectionalRangeInIncreasingOrder) {
  using S = typename TestFixture::S;
  static_assert(std::ranges::bidirectional_range<typename S::tree>);
  static_assert(std::bidirectional_iterator<typename S::tree::const_iterator>);
  static_assert(!std::ranges::sized_range<typename S::tree>);  // the size takes a walk
  const auto s = S::of({5, 1, 4, 1, 2, 3});
  std::vector<std::int64_t> seen;
  for (std::int64_t x : s)
    seen.push_back(x);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(std::ranges::is_sorted(s));
  EXPECT_EQ(std::ranges::distance(s), 5);
  EXPECT_EQ(*std::ranges::find(s, 4), 4);
  EXPECT_EQ(std::ranges::find(s, 9), s.end());
  EXPECT_EQ(S::empty.begin(), S::empty.end());

  // Multi-pass: a copy of an iterator walks on its own.
  auto it = s.begin();
  const auto copy = it++;
  EXPECT_EQ(*copy, 1);
  EXPECT_EQ(*it, 2);

  // Backwards, from past the end, and there and back again.
  EXPECT_EQ(std::vector<std::int64_t>(std::make_reverse_iterator(s.end()),
                                      std::make_reverse_iterator(s.begin())),
            (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
#if !defined(__clang__) || __clang_major__ >= 15  // clang 14 cannot build libstdc++ 12's views
  const auto backwards = std::ranges::reverse_view(s);
  EXPECT_EQ(std::vector<std::int64_t>(backwards.begin(), backwards.end()),
            (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
#endif
  auto there = S::lower_bound(3, s);
  EXPECT_EQ(*--there, 2);
  EXPECT_EQ(*++ ++there, 4);

  // Walking an earlier version after later ones were built from it.
  const auto later = S::remove(3, S::add(9, s));
  EXPECT_EQ(std::vector<std::int64_t>(s.begin(), s.end()),
            (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(std::vector<std::int64_t>(later.begin(), later.end()),
            (std::vector<std::int64_t>{1, 2, 4, 5, 9}));
}

TYPED_TEST(SetTest, OfKeepsTheFirstOfEqualElements) {
  using K = typename TestFixture::K;
  const auto s = K::of({{1, 0}, {2, 0}, {1, 9}});
  EXPECT_EQ(test::elements(s), (std::vector<keyed>{{1, 0}, {2, 0}}));
}

// Every node goes back to where it came from once the last set holding it is gone.
TYPED_TEST(SetTest, NodesAreFreedWithTheirLastSet) {
  using memory = test::counted<TypeParam>;
  using S = Tree::Make<int_order, memory>;
  const std::int64_t before = memory::in_use;
  {
    auto a = S::empty, b = S::empty;
    for (std::int64_t x = 0; x < 3000; ++x)
      a = S::add(x * 7 % 3001, a);
    for (std::int64_t x = 0; x < 2000; ++x)
      b = S::add(x * 3, b);
    const auto u = S::union_(a, b), i = S::inter(a, b), d = S::diff(a, b);
    a = S::remove(7, a);
    EXPECT_GT(memory::in_use, before + 3000);
  }
  EXPECT_EQ(memory::in_use, before);
}

// Elements that hold sets of strings and, inside, a set of the same kind, three hundred deep:
// dropping the outermost frees every node of every set, past the depth to which destruction
// recurses too, where a hundred sets fall due at once for each element.
struct string_order {
  using element = std::string;
  static int compare(const std::string& a, const std::string& b) { return a.compare(b); }
};

// A set value is a handle, whatever its element: making an empty one, copying, moving and dropping
// one never throws, and it is one pointer.
template <class Set, class T = typename Set::tree>
constexpr bool handle_like =
    std::conjunction_v<std::is_nothrow_default_constructible<T>,
                       std::is_nothrow_copy_constructible<T>, std::is_nothrow_move_constructible<T>,
                       std::is_nothrow_copy_assignable<T>, std::is_nothrow_move_assignable<T>,
                       std::is_nothrow_destructible<T>> &&
    sizeof(T) == sizeof(void*);
static_assert(handle_like<Tree::Make<int_order>>);
static_assert(handle_like<Tree::Make<string_order>>);
static_assert(handle_like<Tree::Make<int_order, Tree::single_thread_memory>>);

template <class Memory>
struct bundle {
  int key;
  std::vector<typename Tree::Make<string_order, Memory>::tree> sets;
  Tree::detail::tree<bundle, Memory> inside;
};
template <class Memory>
struct bundle_order {
  using element = bundle<Memory>;
  static int compare(const element& a, const element& b) { return test::three_way(a.key, b.key); }
};

TYPED_TEST(SetTest, SetsHeldByElementsAreFreedWithTheirLastSet) {
  using memory = test::counted<TypeParam>;
  using Inner = Tree::Make<string_order, memory>;
  using Outer = Tree::Make<bundle_order<memory>, memory>;
  constexpr std::int64_t depth = 300, sets = 100;
  const std::int64_t before = memory::in_use;
  {
    auto outer = Outer::empty;
    for (int level = 0; level < depth; ++level) {
      bundle<memory> b{level, {}, outer};
      for (int i = 0; i < sets; ++i)
        b.sets.push_back(Inner::of({std::to_string(i), "level " + std::to_string(level), "z"}));
      outer = Outer::singleton(b);
    }
    EXPECT_EQ(memory::in_use, before + depth * (1 + sets * 3));
  }
  EXPECT_EQ(memory::in_use, before);
}

// An element that can be copied but not assigned.
struct fixed {
  const std::int64_t key, tag;
};
struct fixed_order {
  using element = fixed;
  static int compare(const fixed& a, const fixed& b) { return test::three_way(a.key, b.key); }
};

// An element that can be moved into place but not copied there.
struct moved_in {
  std::int64_t key, tag;
  moved_in(std::int64_t key, std::int64_t tag) : key(key), tag(tag) {}
  moved_in(const moved_in&) = default;
  moved_in& operator=(const moved_in&) = delete;
  moved_in& operator=(moved_in&&) = default;
};
struct moved_in_order {
  using element = moved_in;
  static int compare(const moved_in& a, const moved_in& b) { return test::three_way(a.key, b.key); }
};

// The elements of a vector as a range that can be read once only.
template <class T>
struct read_once {
  struct iterator {
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    const std::vector<T>* xs;
    std::size_t at;
    const T& operator*() const { return (*xs)[at]; }
    iterator& operator++() {
      ++at;
      return *this;
    }
    void operator++(int) { ++at; }
    bool operator==(std::default_sentinel_t) const { return at == xs->size(); }
  };
  const std::vector<T>* xs;
  iterator begin() const { return {xs, 0}; }
  std::default_sentinel_t end() const { return {}; }
};
static_assert(std::ranges::input_range<read_once<moved_in>> &&
              !std::ranges::forward_range<read_once<moved_in>>);

// A range of any kind, in any order, duplicates allowed: the first of equal elements stays, one
// node is allocated per element kept, and the tree is as low as its size allows.
TYPED_TEST(SetTest, OfARangeKeepsTheFirstOfEqualsAndBuildsLow) {
  using memory = test::counted<TypeParam>;
  using K = Tree::Make<key_order, memory>;
  const std::vector<keyed> xs{{5, 0}, {3, 1}, {5, 2}, {8, 3}, {1, 4}, {3, 5}, {9, 6}};
  const std::vector<keyed> kept{{1, 4}, {3, 1}, {5, 0}, {8, 3}, {9, 6}};
  const std::int64_t before = memory::in_use;
  const auto from_vector = K::of(xs);
  EXPECT_EQ(memory::in_use, before + 5) << "allocated more nodes than it kept";
  EXPECT_EQ(test::elements(from_vector), kept);
  EXPECT_EQ(test::elements(K::of(std::list<keyed>(xs.begin(), xs.end()))), kept);
  using S = Tree::Make<int_order, memory>;
  std::istringstream text("5 3 5 8 1 3 9");
  struct stream {  // read once only
    std::istream* in;
    auto begin() const { return std::istream_iterator<std::int64_t>(*in); }
    auto end() const { return std::istream_iterator<std::int64_t>(); }
  };
  static_assert(std::ranges::input_range<stream> && !std::ranges::forward_range<stream>);
  EXPECT_EQ(test::elements(S::of(stream{&text})), (std::vector<std::int64_t>{1, 3, 5, 8, 9}));
  EXPECT_EQ(K::of(std::vector<keyed>{}), K::empty);

  // Read once, its order kept aside for the stable sort, by elements that cannot be copied into
  // place.
  using M = Tree::Make<moved_in_order, memory>;
  const std::vector<moved_in> tagged{{5, 0}, {3, 1}, {5, 2}, {8, 3}, {1, 4}, {3, 5}, {9, 6}};
  std::vector<std::pair<std::int64_t, std::int64_t>> tagged_kept;
  for (const moved_in& x : M::of(read_once<moved_in>{&tagged}))
    tagged_kept.emplace_back(x.key, x.tag);
  const std::vector<std::pair<std::int64_t, std::int64_t>> first_of_each{
      {1, 4}, {3, 1}, {5, 0}, {8, 3}, {9, 6}};
  EXPECT_EQ(tagged_kept, first_of_each);

  // Elements that can be copied but not assigned, which no sort can move around.
  static_assert(!std::is_copy_assignable_v<fixed>);
  using F = Tree::Make<fixed_order, memory>;
  const std::vector<fixed> fixed_xs{{5, 0}, {3, 1}, {5, 2}, {8, 3}, {1, 4}, {3, 5}, {9, 6}};
  std::vector<std::pair<std::int64_t, std::int64_t>> fixed_kept;
  for (const fixed& x : F::of(fixed_xs))
    fixed_kept.emplace_back(x.key, x.tag);
  EXPECT_EQ(fixed_kept, first_of_each);

  std::vector<std::int64_t> many(1000);
  std::iota(many.begin(), many.end(), 0);
  std::ranges::shuffle(many, std::mt19937(4));
  const auto large = S::of(many);
  EXPECT_TRUE(test::is_avl<int_order>(large));
  EXPECT_EQ(large->height, 10);  // 2^10 > 1000
}

// of_sorted takes strictly increasing ranges only, and names the first position out of order
// without keeping a node.
TYPED_TEST(SetTest, OfSortedChecksTheOrderAsItGoes) {
  using memory = test::counted<TypeParam>;
  using S = Tree::Make<int_order, memory>;
  EXPECT_EQ(test::elements(S::of_sorted(std::vector<std::int64_t>{1, 4, 9})),
            (std::vector<std::int64_t>{1, 4, 9}));
  std::list<std::int64_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 0);
  EXPECT_EQ(test::elements(S::of_sorted(up_to(100))), test::elements(S::of_sorted(hundred)));
  const std::int64_t before = memory::in_use;
  const std::vector<std::pair<std::vector<std::int64_t>, std::string>> refused{
      {{1, 2, 2}, "of_sorted: the element at position 2 is not greater than the one before it"},
      {{3, 1, 4}, "of_sorted: the element at position 1 is not greater than the one before it"},
  };
  for (const auto& row : refused) {
    const std::vector<std::int64_t>& xs = row.first;
    const std::string& message = row.second;
    EXPECT_THAT([&] { S::of_sorted(xs); },
                ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(message)));
    EXPECT_THAT([&] { S::of_sorted(std::list<std::int64_t>(xs.begin(), xs.end())); },
                ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(message)));
  }
  EXPECT_EQ(memory::in_use, before);
}

// Ranges whose items are converted into the elements: each conversion is what the order is
// checked on and what is kept, whether the range is read through a copy or not.
TEST(Construction, OfSortedChecksAndKeepsTheConvertedElements) {
  using S = Tree::Make<int_order>;
  EXPECT_EQ(test::elements(S::of_sorted(std::vector<int>{1, 2, 3})),
            (std::vector<std::int64_t>{1, 2, 3}));
  using Strings = Tree::Make<string_order>;
  const std::string longer(64, 'x');
  const std::vector<std::string> expected{longer + "a", longer + "b", longer + "c"};
  std::forward_list<const char*> texts;
  for (auto it = expected.rbegin(); it != expected.rend(); ++it)
    texts.push_front(it->c_str());
  EXPECT_EQ(test::elements(Strings::of_sorted(texts)), expected);
  EXPECT_THAT(
      [] {
        S::of_sorted(std::vector<int>{1, 1});
      },
      ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(
          "of_sorted: the element at position 1 is not greater than the one before it")));
}

// What a set tells of itself, and of where an element falls, against std::set over every key
// around a random set, equal elements told apart by their tags.
TYPED_TEST(SetTest, SizeBoundsSearchAndSplitAgreeWithStdSet) {
  using K = typename TestFixture::K;
  std::mt19937 random(9);
  for (int size : {0, 1, 2, 7, 100}) {
    std::set<keyed, decltype([](const keyed& a, const keyed& b) { return a.key < b.key; })> model;
    auto s = K::empty;
    while (static_cast<int>(model.size()) < size) {
      const keyed x{static_cast<int>(random() % 300), static_cast<int>(model.size())};
      if (model.insert(x).second) s = K::add(x, s);
    }
    SCOPED_TRACE(size);
    EXPECT_EQ(K::cardinal(s), model.size());
    EXPECT_EQ(K::elements(s), std::vector<keyed>(model.begin(), model.end()));
    EXPECT_EQ(K::min_elt(s), size == 0 ? std::nullopt : std::optional(*model.begin()));
    EXPECT_EQ(K::max_elt(s), size == 0 ? std::nullopt : std::optional(*model.rbegin()));
    for (int key = -1; key <= 301; ++key) {
      const keyed x{key, -1};  // a tag no stored element has
      const auto stored = model.find(x);
      EXPECT_EQ(K::find(x, s), stored == model.end() ? std::nullopt : std::optional(*stored));
      const auto at = [&](auto i) { return i == s.end() ? std::nullopt : std::optional(*i); };
      const auto at_model = [&](auto i) {
        return i == model.end() ? std::nullopt : std::optional(*i);
      };
      EXPECT_EQ(at(K::lower_bound(x, s)), at_model(model.lower_bound(x)));
      EXPECT_EQ(at(K::upper_bound(x, s)), at_model(model.upper_bound(x)));
      const auto [below, present, above] = K::split(x, s);
      EXPECT_EQ(present, stored != model.end());
      EXPECT_EQ(test::elements(below), std::vector<keyed>(model.begin(), model.lower_bound(x)));
      EXPECT_EQ(test::elements(above), std::vector<keyed>(model.upper_bound(x), model.end()));
    }
  }
}

// The predicate is called once per element, in increasing order; what keeps everything is the
// set itself, and for_all and exists stop at their first answer.
TYPED_TEST(SetTest, FilterPartitionAndQuantifiersCallThePredicateInOrder) {
  using S = typename TestFixture::S;
  const auto s = S::of({4, 1, 7, 3, 9, 6});
  std::vector<std::int64_t> seen;
  const auto odd = [&seen](std::int64_t x) {
    seen.push_back(x);
    return x % 2 != 0;
  };
  EXPECT_EQ(test::elements(S::filter(odd, s)), (std::vector<std::int64_t>{1, 3, 7, 9}));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 3, 4, 6, 7, 9}));
  seen.clear();
  const auto [in, out] = S::partition(odd, s);
  EXPECT_EQ(test::elements(in), (std::vector<std::int64_t>{1, 3, 7, 9}));
  EXPECT_EQ(test::elements(out), (std::vector<std::int64_t>{4, 6}));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 3, 4, 6, 7, 9}));
  EXPECT_TRUE(test::is_avl<int_order>(in) && test::is_avl<int_order>(out));

  const auto all = [](std::int64_t) { return true; };
  const auto none = [](std::int64_t) { return false; };
  EXPECT_EQ(S::filter(all, s), s);
  EXPECT_EQ(S::filter(none, s), S::empty);
  EXPECT_EQ(S::partition(all, s), std::pair(s, S::empty));
  EXPECT_EQ(S::partition(none, s), std::pair(S::empty, s));
  // A subtree that keeps all its elements is shared, not copied.
  const auto large = S::of(up_to(1000));
  const auto without_one = S::filter([](std::int64_t x) { return x != 500; }, large);
  EXPECT_LE(test::new_nodes(without_one, {large}), 4u * static_cast<unsigned>(large->height));

  seen.clear();
  EXPECT_FALSE(S::for_all([&](std::int64_t x) { return seen.push_back(x), x < 4; }, s));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 3, 4}));
  seen.clear();
  EXPECT_TRUE(S::exists([&](std::int64_t x) { return seen.push_back(x), x > 3; }, s));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 3, 4}));
  // A predicate that drops the caller's last reference to the set being walked.
  auto doomed = S::of(up_to(100));
  const auto dropping = [&doomed](std::int64_t x) {
    if (x == 0) doomed = S::empty;
    return x % 2 == 0;
  };
  EXPECT_EQ(S::cardinal(S::filter(dropping, doomed)), 50u);
  doomed = S::of(up_to(100));
  EXPECT_EQ(S::cardinal(S::partition(dropping, doomed).second), 50u);
  EXPECT_TRUE(S::for_all(none, S::empty));
  EXPECT_FALSE(S::exists(all, S::empty));
}

// Contents, not identity: equal and compare walk both sets in step to the first difference, and
// compare orders sets as a dictionary orders words, so that it can order a set of sets.
TYPED_TEST(SetTest, EqualCompareAndDisjointLookAtTheElements) {
  using S = typename TestFixture::S;
  using R = typename TestFixture::R;
  struct row {
    std::vector<std::int64_t> a, b;
    int order;
    bool disjoint;
  };
  const std::vector<row> rows{
      {{}, {}, 0, true},
      {{1}, {}, 1, true},
      {{1, 2}, {2, 1}, 0, false},
      {{1, 2}, {1, 3}, -1, false},
      {{1, 2}, {1, 2, 0}, 1, false},
      {{1, 2, 3}, {1, 2}, 1, false},
      {{4, 5}, {1, 2, 3}, 1, true},
      {{2, 4}, {1, 3, 5}, 1, true},
  };
  for (const auto& [a, b, order, disjoint] : rows) {
    const auto s1 = S::of(a), s2 = S::of(b);
    EXPECT_EQ(S::compare(s1, s2), order) << testing::PrintToString(test::elements(s1));
    EXPECT_EQ(S::compare(s2, s1), -order);
    EXPECT_EQ(S::equal(s1, s2), order == 0);
    EXPECT_EQ(S::disjoint(s1, s2), disjoint);
    EXPECT_EQ(S::disjoint(s2, s1), disjoint);
  }
  const auto r = R::of({1, 2, 3});
  test::recorded_order::calls.clear();
  EXPECT_TRUE(R::equal(r, r));
  EXPECT_EQ(R::compare(r, r), 0);
  EXPECT_TRUE(test::recorded_order::calls.empty()) << "the same tree needs no comparison";
  const auto other = R::of({1, 5, 3});
  test::recorded_order::calls.clear();
  EXPECT_FALSE(R::equal(r, other));
  EXPECT_EQ(test::recorded_order::calls, (std::vector<std::pair<int, int>>{{1, 1}, {2, 3}}))
      << "did not stop at the first difference";

  struct set_order {
    using element = typename S::tree;
    static int compare(const element& a, const element& b) { return S::compare(a, b); }
  };
  using Sets = Tree::Make<set_order, TypeParam>;
  const auto family = Sets::of({S::of({2}), S::of({1, 2}), S::of({1}), S::of({2, 1})});
  EXPECT_EQ(Sets::cardinal(family), 3u);
  EXPECT_EQ(test::elements(*Sets::min_elt(family)), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(test::elements(*Sets::max_elt(family)), (std::vector<std::int64_t>{2}));
}

// The walks that promise no allocation hold their path in place for any balanced tree; a tree
// taller than that, which only a join that does not balance builds, is walked all the same.
// Versions a few edits apart share all but the paths those edits copied: changes reads only
// those, where each diff walks the whole of the other set.
TYPED_TEST(SetTest, ChangesReadOnlyWhatTheVersionsDoNotShare) {
  using R = typename TestFixture::R;
  std::vector<int> xs(4095);
  std::iota(xs.begin(), xs.end(), 0);
  const auto base = R::of_sorted(std::vector<int>(xs));
  for (const int edits : {1, 8}) {
    auto version = base;
    std::vector<int> removed, added;
    for (int i = 0; i < edits; ++i) {
      const int gone = (i * 997 + 13) % 4095;
      version = R::remove(gone, version);
      removed.push_back(gone);
      if (i % 2 == 0) {
        version = R::add(5000 + i, version);
        added.push_back(5000 + i);
      }
    }
    std::ranges::sort(removed);
    test::recorded_order::calls.clear();
    const auto [gone, new_ones] = R::changes(base, version);
    const std::size_t calls = test::recorded_order::calls.size();
    EXPECT_EQ(test::elements(gone), removed);
    EXPECT_EQ(test::elements(new_ones), added);
    EXPECT_TRUE(test::is_avl<test::recorded_order>(gone) &&
                test::is_avl<test::recorded_order>(new_ones));
    // Each edit copied a path of 13 levels at most, and a rotation's few nodes beside it: a few
    // comparisons a level for each edit.
    EXPECT_LE(calls, static_cast<std::size_t>(4 * 13 * edits + 4 * 13)) << edits << " edits";
    test::recorded_order::calls.clear();
    R::diff(base, version);
    EXPECT_LT(10 * calls, test::recorded_order::calls.size()) << "no fewer than diff's";
  }
  test::recorded_order::calls.clear();
  const auto [none, nothing] = R::changes(base, base);
  EXPECT_TRUE(R::is_empty(none) && R::is_empty(nothing));
  EXPECT_TRUE(test::recorded_order::calls.empty()) << "a version and itself need no comparison";
  const auto [all, empty] = R::changes(base, R::empty);
  EXPECT_EQ(all, base) << "changes to the empty set removed the whole of the first itself";
  EXPECT_TRUE(R::is_empty(empty));
}

TYPED_TEST(SetTest, ComparisonsWalkTreesOfAnyHeight) {
  using S = typename TestFixture::S;
  typename S::tree spine = S::empty;  // 300 nodes, each the left child of the next
  for (std::int64_t x = 0; x < 300; ++x)
    spine = Tree::detail::node(spine, x, S::empty);
  ASSERT_EQ(spine->height, 300);
  const auto balanced = S::of(up_to(300));
  EXPECT_TRUE(S::equal(spine, balanced));
  EXPECT_EQ(S::compare(spine, S::remove(299, balanced)), 1);
  EXPECT_EQ(S::cardinal(spine), 300u);
  EXPECT_EQ(*S::max_elt(spine), 299);
}

// What the walks of one set met, each recorded into room reserved beforehand, so that between two
// reads of the allocation count nothing runs but the walks.
struct walks_seen {
  std::int64_t size;
  std::vector<std::int64_t> forward, backward, next_from_copies, bounds;
  explicit walks_seen(std::int64_t size) : size(size) {
    const auto n = static_cast<std::size_t>(size);
    for (auto* seen : {&forward, &backward, &next_from_copies})
      seen->reserve(n);
    bounds.reserve(3 * n + 1);
  }
};

// Walks t, whose elements are 0, 2, ... 2(seen.size - 1): forwards, reading each element through
// a copy of the iterator moved away and back; one step on from an iterator assigned that copy;
// backwards through std::reverse_iterator; and from lower_bound and upper_bound at every element
// and between every two. held outlives the walk, assigned from walks of several trees in turn;
// end is recorded as -1.
template <class S>
void walk_every_way(const typename S::tree& t, typename S::tree::const_iterator& held,
                    walks_seen& seen) {
  const auto at = [&t](const typename S::tree::const_iterator& i) -> std::int64_t {
    return i == t.end() ? -1 : *i;
  };
  for (auto i = t.begin(); i != t.end(); ++i) {
    auto copy = i;
    auto moved = std::move(copy);
    copy = std::move(moved);  // into an iterator moved from
    seen.forward.push_back(*copy);
    held = copy;
    ++held;
    seen.next_from_copies.push_back(at(held));
  }
  const auto rend = std::make_reverse_iterator(t.begin());
  for (auto r = std::make_reverse_iterator(t.end()); r != rend; ++r)
    seen.backward.push_back(*r);
  for (std::int64_t x = 0; x < seen.size; ++x) {
    seen.bounds.push_back(at(S::lower_bound(2 * x - 1, t)));
    seen.bounds.push_back(at(S::lower_bound(2 * x, t)));
    seen.bounds.push_back(at(S::upper_bound(2 * x, t)));
  }
  seen.bounds.push_back(at(S::lower_bound(2 * seen.size - 1, t)));
}

// A balanced set's iterators hold their path in place: walking it, both ways, copying iterators
// and finding bounds allocate nothing, where a path on the heap costs an allocation at every
// begin, every bound and every copy, and so at every step of a std::reverse_iterator. The trees
// taller than any balanced one, which only a join that does not balance builds, walk the same
// from a path on the heap: a spine each way, whose path is 100 nodes long at one end, and a
// zigzag 300 nodes tall, whose path grows and shrinks by two at each step but one. held goes from
// the shorter tall trees to the taller ones, so that an assignment must find room for a longer path
// than the last one had.
TYPED_TEST(SetTest, IteratorsWalkAnyTreeBothWaysAndABalancedOneWithoutAllocating) {
  using S = typename TestFixture::S;
  using T = typename S::tree;
  const auto evens = [](std::int64_t n) {
    std::vector<std::int64_t> xs = up_to(n);
    for (auto& x : xs)
      x *= 2;
    return xs;
  };
  T left_spine = S::empty, right_spine = S::empty;
  for (std::int64_t x = 0; x < 100; ++x) {
    left_spine = Tree::detail::node(left_spine, 2 * x, S::empty);
    right_spine = Tree::detail::node(S::empty, 2 * (99 - x), right_spine);
  }
  // The smallest and the largest of 2lo..2hi in turn, from the root down: a path that turns at
  // every node.
  const auto zigzag = [](auto& self, std::int64_t lo, std::int64_t hi, bool smallest) -> T {
    if (lo > hi) return S::empty;
    if (smallest) return Tree::detail::node(S::empty, 2 * lo, self(self, lo + 1, hi, false));
    return Tree::detail::node(self(self, lo, hi - 1, true), 2 * hi, S::empty);
  };
  const struct {
    const char* name;
    T set;
    std::int64_t size;
    bool balanced;
  } cases[] = {
      {"balanced", S::of_sorted(evens(1000)), 1000, true},
      {"left spine", left_spine, 100, false},
      {"right spine", right_spine, 100, false},
      {"zigzag", zigzag(zigzag, 0, 299, true), 300, false},
  };
  const bool counted = new_is_counted();
  ASSERT_EQ(counted, !Tree::detail::under_valgrind()) << "operator new is not the counting one";
  typename T::const_iterator held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.set->height > 64, !c.balanced);  // 64: the levels an iterator holds in place
    walks_seen seen(c.size);
    const std::size_t before = heap_allocations.load();
    walk_every_way<S>(c.set, held, seen);
    const std::size_t allocated = heap_allocations.load() - before;
    if (c.balanced && counted) {
      EXPECT_EQ(allocated, 0u);
    }

    const auto xs = evens(c.size);
    EXPECT_EQ(seen.forward, xs);
    EXPECT_EQ(seen.backward, std::vector<std::int64_t>(xs.rbegin(), xs.rend()));
    std::vector<std::int64_t> next(xs.begin() + 1, xs.end()), bounds;
    next.push_back(-1);
    EXPECT_EQ(seen.next_from_copies, next);
    for (std::int64_t x : xs) {
      const std::int64_t above = x + 2 < 2 * c.size ? x + 2 : -1;
      bounds.insert(bounds.end(), {x, x, above});
    }
    bounds.push_back(-1);
    EXPECT_EQ(seen.bounds, bounds);
  }
}

// An iterator that outlived its tree may still be assigned to, and the tree it is assigned from
// may have its root where the dropped one had: the pool hands out the block freed last first, and
// a root is freed after the rest of its tree. That root says nothing about the room the iterator
// kept from the dropped tree, which is too short for the new one.
struct pool_memory {  // the pool itself, even where the pooled policies leave it to a checker
  using count = Tree::detail::atomic_count;
  template <std::size_t Size, std::size_t Align>
  using blocks = Tree::detail::node_pool<Size, Align>;
};
TEST(Iterators, AssignedFromATallerTreeRootedWhereADroppedOneWas) {
  using S = Tree::Make<int_order, pool_memory>;
  using T = S::tree;
  const auto left_spine = [](std::int64_t first, std::int64_t last) {
    T t = S::empty;
    for (std::int64_t x = first; x <= last; ++x)
      t = Tree::detail::node(t, x, S::empty);
    return t;
  };
  std::optional<T> dropped = left_spine(0, 69);
  T::const_iterator held = dropped->begin();  // a path of 70 on the heap
  const void* dropped_root = &**dropped;
  const T below = left_spine(1000, 1098);
  dropped.reset();
  const T taller = Tree::detail::node(below, std::int64_t{5000}, S::empty);
  ASSERT_EQ(&*taller, dropped_root) << "the new root did not take the dropped one's block";
  const T::const_iterator first = taller.begin();
  held = first;
  std::vector<std::int64_t> walked;
  for (; held != taller.end(); ++held)
    walked.push_back(*held);
  std::vector<std::int64_t> expected = up_to(99);
  for (auto& x : expected)
    x += 1000;
  expected.push_back(5000);
  EXPECT_EQ(walked, expected);
}

// An element whose destructor builds and drops a set of its own, as any destructor may: that
// set is gone before the destructor returns, whatever set the element itself was dropped with.
struct counted_copy {
  int key;
  int* alive;  // copies not yet destroyed
  counted_copy(int key, int* alive) : key(key), alive(alive) { ++*alive; }
  counted_copy(const counted_copy& other) : key(other.key), alive(other.alive) { ++*alive; }
  counted_copy& operator=(const counted_copy&) = delete;
  ~counted_copy() { --*alive; }
};
struct counted_copy_order {
  using element = counted_copy;
  static int compare(const counted_copy& a, const counted_copy& b) {
    return test::three_way(a.key, b.key);
  }
};
int most_left_alive = 0;  // over every destructor of a cleaning_up
struct cleaning_up {
  int key;
  cleaning_up(int key) : key(key) {}  // NOLINT(google-explicit-constructor): for of({...})
  cleaning_up(const cleaning_up&) = default;
  cleaning_up& operator=(const cleaning_up&) = delete;
  ~cleaning_up() {
    int alive = 0;
    { const auto scratch = Tree::Make<counted_copy_order>::of({{1, &alive}, {2, &alive}}); }
    most_left_alive = std::max(most_left_alive, alive);
  }
};
struct cleaning_up_order {
  using element = cleaning_up;
  static int compare(const cleaning_up& a, const cleaning_up& b) {
    return test::three_way(a.key, b.key);
  }
};

TEST(SetTest, SetsDroppedInAnElementsDestructorGoBeforeItReturns) {
  using S = Tree::Make<cleaning_up_order>;
  most_left_alive = 0;
  { const auto s = S::of({3, 1, 4, 5, 9, 2, 6}); }
  EXPECT_EQ(most_left_alive, 0);
}

// Each destruction gives its place among those that may nest back as it returns: after a thread
// has dropped far more nodes with destructors than may nest at once, a set dropped in an
// element's destructor still goes before that destructor returns.
TEST(SetTest, SetsDroppedInAnElementsDestructorGoBeforeItReturnsAfterManyDrops) {
  constexpr int dropped = 1000;
  int alive = 0;
  {
    std::vector<counted_copy> elements;
    elements.reserve(dropped);
    for (int key = 0; key < dropped; ++key)
      elements.emplace_back(key, &alive);
    { const auto s = Tree::Make<counted_copy_order>::of(elements); }
    EXPECT_EQ(alive, dropped) << "the set's copies were not all destroyed";
  }
  EXPECT_EQ(alive, 0);
  using S = Tree::Make<cleaning_up_order>;
  most_left_alive = 0;
  { const auto s = S::of({3, 1, 4, 5, 9, 2, 6}); }
  EXPECT_EQ(most_left_alive, 0);
}

// A result wider than int orders by its own sign: 2^32 is not equal to 0, and 2^31 sorts above
// it, where a result narrowed to int would say otherwise. <=> orders the same sets.
TEST(Orderings, WideAndSpaceshipResultsOrderBySign) {
  using D = Tree::Make<by_difference>;
  constexpr std::int64_t big = std::int64_t{1} << 32, half = std::int64_t{1} << 31;
  const auto with_big = D::add(big, D::of({0}));
  EXPECT_EQ(test::elements(with_big), (std::vector<std::int64_t>{0, big}));
  const auto t = D::of({half, 0, -2 * big, big});
  EXPECT_EQ(test::elements(t), (std::vector<std::int64_t>{-2 * big, 0, half, big}));
  EXPECT_EQ(test::violation<by_difference>(t), "");
  EXPECT_TRUE(D::mem(half, t));
  EXPECT_FALSE(D::mem(half + big, t));
  EXPECT_EQ(test::elements(D::diff(t, D::of({0}))),
            (std::vector<std::int64_t>{-2 * big, half, big}));

  using P = Tree::Make<by_spaceship>;
  const auto p = P::of({5, 3, 8, 1, 9});
  EXPECT_EQ(test::elements(p), (std::vector<std::int64_t>{1, 3, 5, 8, 9}));
  EXPECT_EQ(test::violation<by_spaceship>(p), "");
  EXPECT_TRUE(P::mem(9, p));
  EXPECT_FALSE(P::mem(4, p));
  EXPECT_EQ(test::elements(P::inter(p, P::of({9, 4, 1}))), (std::vector<std::int64_t>{1, 9}));
}

// Elements aligned beyond what operator new guarantees by default, as vectorised types are: every
// node meets its element's alignment under every policy.
struct alignas(64) aligned_key {
  std::int64_t key;
};
struct aligned_order {
  using element = aligned_key;
  static int compare(const aligned_key& a, const aligned_key& b) {
    return test::three_way(a.key, b.key);
  }
};

TYPED_TEST(SetTest, OverAlignedElementsAreAligned) {
  using A = Tree::Make<aligned_order, TypeParam>;
  auto s = A::empty;
  for (std::int64_t x = 0; x < 300; ++x)
    s = A::add({x * 7 % 300}, s);
  s = A::diff(s, A::of({{3}, {200}}));
  EXPECT_EQ(test::violation<aligned_order>(s), "");
  std::int64_t count = 0;
  for (const aligned_key& e : s) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&e) % 64, 0u) << "element " << e.key;
    ++count;
  }
  EXPECT_EQ(count, 298);
}

TYPED_TEST(SetTest, ToStringIsAPlaceholder) {
  using S = typename TestFixture::S;
  for (const auto& s : {S::empty, S::of({1, 2})})
    EXPECT_THAT([&] { S::to_string(s); }, test::fails_with("todo Q 1.3"));
}

}  // namespace
