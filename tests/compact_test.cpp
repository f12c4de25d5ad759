// The compact sets: an invariant checker run after every operation, and a randomized comparison
// of every member with std::set over many persistent versions, at a small leaf capacity (deep
// tops, many leaves) and at the default one, on integers and on strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <avlset/compact.hpp>

#include "compact_support.hpp"

namespace {

struct by_value {
  using element = std::int64_t;
  static int compare(element a, element b) { return a < b ? -1 : a > b; }
};
struct by_text {
  using element = std::string;
  static int compare(const element& a, const element& b) { return a.compare(b); }
};

template <class Ord, std::size_t Capacity, class Memory = Tree::sharable_memory>
struct config {
  using ord = Ord;
  using module = Tree::detail::compact_members<Ord, Memory, Capacity>;
  static constexpr std::size_t capacity = Capacity;
};

template <class C>
class Compact : public ::testing::Test {
 protected:
  using ord = typename C::ord;
  using M = typename C::module;
  using T = typename M::tree;
  using E = typename ord::element;
  using model = std::set<E, bool (*)(const E&, const E&)>;

  static bool less(const E& a, const E& b) { return ord::compare(a, b) < 0; }
  static model model_of(std::initializer_list<E> xs = {}) { return model(xs, &less); }

  std::mt19937_64 random{12345};

  E element(std::uint64_t range) {
    const auto v = static_cast<std::int64_t>(random() % range);
    if constexpr (std::is_same_v<E, std::string>) {
      return std::to_string(v).append("k");
    } else {
      return v;
    }
  }

  // The set and its model agree on everything a set shows, and the set keeps every rule.
  void expect_same(const T& s, const model& m) {
    ASSERT_EQ(test::violation<ord>(s), "");
    ASSERT_EQ(M::cardinal(s), m.size());
    ASSERT_TRUE(std::equal(s.begin(), s.end(), m.begin(), m.end()));
    ASSERT_TRUE(std::equal(std::make_reverse_iterator(s.end()),
                           std::make_reverse_iterator(s.begin()), m.rbegin(), m.rend()));
    if (!m.empty()) {
      EXPECT_EQ(M::min_elt(s), *m.begin());
      EXPECT_EQ(M::max_elt(s), *m.rbegin());
    } else {
      EXPECT_FALSE(M::min_elt(s));
    }
  }

  model of_set(const T& s) { return model(s.begin(), s.end(), &less); }
};

// 84: a step of size classes that is not a power of two; 128, the capacity of small elements.
using configs = ::testing::Types<config<by_value, 16>, config<by_value, 64>, config<by_text, 16>,
                                 config<by_value, 16, Tree::single_thread_memory>,
                                 config<by_value, 84>, config<by_value, 128>>;
TYPED_TEST_SUITE(Compact, configs);

// Many versions, each made from earlier ones by a random member, are each compared with its model
// after every step; every earlier version stays as it was.
TYPED_TEST(Compact, EveryMemberAgreesWithStdSetOverManyVersions) {
  using M = typename TestFixture::M;
  using T = typename TestFixture::T;
  using E = typename TestFixture::E;
  using model = typename TestFixture::model;
  std::vector<T> versions{M::empty};
  std::vector<model> models{this->model_of()};
  const std::uint64_t range = 4000;
  auto pick = [&] { return this->random() % versions.size(); };
  for (int step = 0; step < 1500; ++step) {
    const std::size_t a = pick(), b = pick();
    const T& s = versions[a];
    const model& m = models[a];
    T made;
    model expected = this->model_of();
    switch (this->random() % 12) {
      case 0:
      case 1:
      case 2: {  // a run of additions, some present already
        made = s;
        expected = m;
        for (int i = 0; i < 40; ++i) {
          const E x = this->element(range);
          const T before = made;
          made = M::add(x, made);
          if (!expected.insert(x).second) {
            EXPECT_TRUE(made == before) << "adding a present element made a new set";
          }
        }
        break;
      }
      case 3: {  // removals, some absent
        made = s;
        expected = m;
        for (int i = 0; i < 30; ++i) {
          E x = this->element(range);
          if (!expected.empty() && this->random() % 2 == 0) {
            auto at = expected.begin();
            std::advance(at, static_cast<long>(this->random() % expected.size()));
            x = *at;
          }
          const T before = made;
          made = M::remove(x, made);
          if (expected.erase(x) == 0) {
            EXPECT_TRUE(made == before);
          }
        }
        break;
      }
      case 4:
        made = M::union_(s, versions[b]);
        std::set_union(m.begin(), m.end(), models[b].begin(), models[b].end(),
                       std::inserter(expected, expected.end()), &TestFixture::less);
        break;
      case 5:
        made = M::inter(s, versions[b]);
        std::set_intersection(m.begin(), m.end(), models[b].begin(), models[b].end(),
                              std::inserter(expected, expected.end()), &TestFixture::less);
        EXPECT_EQ(M::disjoint(s, versions[b]), expected.empty());
        break;
      case 6:
        made = M::diff(s, versions[b]);
        std::set_difference(m.begin(), m.end(), models[b].begin(), models[b].end(),
                            std::inserter(expected, expected.end()), &TestFixture::less);
        EXPECT_EQ(M::subset(s, versions[b]), expected.empty());
        break;
      case 7: {
        const E x = this->element(range);
        auto [below, present, above] = M::split(x, s);
        EXPECT_EQ(present, m.count(x) == 1);
        model low(m.begin(), m.lower_bound(x), &TestFixture::less);
        model high(m.upper_bound(x), m.end(), &TestFixture::less);
        this->expect_same(below, low);
        this->expect_same(above, high);
        made = this->random() % 2 == 0 ? below : above;
        expected = made == below ? low : high;
        break;
      }
      case 8: {
        const auto modulus = 2 + this->random() % 5;
        auto keep = [&](const E& x) { return std::hash<E>{}(x) % modulus != 0; };
        made = M::filter(keep, s);
        for (const E& x : m)
          if (keep(x)) expected.insert(x);
        auto [in, out] = M::partition(keep, s);
        this->expect_same(in, expected);
        model rest = this->model_of();
        for (const E& x : m)
          if (!keep(x)) rest.insert(x);
        this->expect_same(out, rest);
        break;
      }
      case 9: {  // of and of_sorted, from the elements of a version and some more
        std::vector<E> xs(m.begin(), m.end());
        for (int i = 0; i < 50; ++i)
          xs.push_back(this->element(range));
        std::shuffle(xs.begin(), xs.end(), this->random);
        made = M::of(xs);
        expected.insert(xs.begin(), xs.end());
        const std::vector<E> sorted(expected.begin(), expected.end());
        this->expect_same(M::of_sorted(sorted), expected);
        break;
      }
      case 10: {
        auto [removed, added] = M::changes(s, versions[b]);
        model r = this->model_of(), d = this->model_of();
        std::set_difference(m.begin(), m.end(), models[b].begin(), models[b].end(),
                            std::inserter(r, r.end()), &TestFixture::less);
        std::set_difference(models[b].begin(), models[b].end(), m.begin(), m.end(),
                            std::inserter(d, d.end()), &TestFixture::less);
        this->expect_same(removed, r);
        this->expect_same(added, d);
        made = added;
        expected = d;
        break;
      }
      default: {  // lookups and comparisons, on the version as it is
        for (int i = 0; i < 20; ++i) {
          const E x = this->element(range);
          EXPECT_EQ(M::mem(x, s), m.count(x) == 1);
          const auto lower = M::lower_bound(x, s);
          const auto upper = M::upper_bound(x, s);
          EXPECT_EQ(std::distance(s.begin(), lower), std::distance(m.begin(), m.lower_bound(x)));
          EXPECT_EQ(std::distance(s.begin(), upper), std::distance(m.begin(), m.upper_bound(x)));
          if (lower != s.end()) {
            EXPECT_EQ(*lower, *m.lower_bound(x));
          }
        }
        const bool same = m == models[b];
        EXPECT_EQ(M::equal(s, versions[b]), same);
        const int c = M::compare(s, versions[b]);
        const bool before = std::lexicographical_compare(m.begin(), m.end(), models[b].begin(),
                                                         models[b].end(), &TestFixture::less);
        EXPECT_EQ(c < 0, before);
        EXPECT_EQ(c == 0, same);
        EXPECT_EQ(M::fold([](const E&, std::size_t n) { return n + 1; }, s, std::size_t{0}),
                  m.size());
        continue;
      }
    }
    this->expect_same(made, expected);
    if (::testing::Test::HasFatalFailure()) return;
    versions.push_back(made);
    models.push_back(expected);
  }
  // Every version is still what it was when it was made.
  for (std::size_t i = 0; i < versions.size(); ++i)
    this->expect_same(versions[i], models[i]);
}

// Built from sorted elements, the leaves are full; adding one element to a large set copies one
// leaf, or splits one in two, and the nodes above it: everything else is shared.
TYPED_TEST(Compact, AnAdditionCopiesOneLeafAndThePathAboveIt) {
  using M = typename TestFixture::M;
  using T = typename TestFixture::T;
  using E = typename TestFixture::E;
  std::vector<E> xs;
  for (std::int64_t i = 0; i < 20000; i += 2) {
    if constexpr (std::is_same_v<E, std::string>) {
      xs.push_back(std::to_string(1000000 + i).append("k"));
    } else {
      xs.push_back(i);
    }
  }
  std::sort(xs.begin(), xs.end(), &TestFixture::less);
  const T s = M::of_sorted(xs);
  ASSERT_EQ(test::violation<typename TestFixture::ord>(s), "");
  std::unordered_set<const void*> before;
  test::blocks_of<T>(s.root_link(), before);
  // Full leaves: as few as can hold the elements between the nodes' ones.
  EXPECT_LE(before.size(), 2 * ((xs.size() + 1 + T::capacity) / (T::capacity + 1)));
  for (int i = 0; i < 50; ++i) {
    const E x = this->element(40000);
    const T t = M::add(x, s);
    ASSERT_EQ(test::violation<typename TestFixture::ord>(t), "");
    std::unordered_set<const void*> after;
    test::blocks_of<T>(t.root_link(), after);
    std::size_t fresh = 0;
    for (const void* b : after)
      fresh += before.count(b) == 0 ? 1 : 0;
    if (t == s) {
      EXPECT_EQ(fresh, 0u);
    } else {
      // The path's nodes, one leaf, and a rotation's two nodes and a split leaf's node and leaf.
      EXPECT_LE(fresh, static_cast<std::size_t>(s.height()) + 4);
    }
  }
}

// The equal element that stays: the one present for add, the second operand's for union_ and
// inter, as in Make.
struct by_key {
  using element = std::pair<int, int>;
  static int compare(const element& a, const element& b) { return a.first - b.first; }
};
TEST(CompactRule, WhichOfEqualElementsStays) {
  using M = Tree::detail::compact_members<by_key, Tree::sharable_memory, 16>;
  std::vector<std::pair<int, int>> ones, twos;
  for (int i = 0; i < 300; ++i) {
    ones.push_back({i, 1});
    if (i % 3 == 0) twos.push_back({i, 2});
  }
  const auto s1 = M::of(ones), s2 = M::of(twos);
  for (const auto& [k, v] : M::union_(s1, s2))
    EXPECT_EQ(v, k % 3 == 0 ? 2 : 1) << k;
  for (const auto& [k, v] : M::inter(s1, s2))
    EXPECT_EQ(v, 2) << k;
  EXPECT_EQ(M::find({5, 9}, M::add({5, 9}, s1))->second, 1);
  // of keeps the first of equal ones in its range.
  EXPECT_EQ(M::find({7, 0}, M::of(std::vector<std::pair<int, int>>{{7, 3}, {7, 4}}))->second, 3);
}

TEST(CompactRule, OfSortedRefusesAnOrderThatIsNotStrictlyIncreasing) {
  using M = Tree::Make_compact<by_value>;
  try {
    M::of_sorted(std::vector<std::int64_t>{1, 2, 2, 3});
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "of_sorted: the element at position 2 is not greater than the one before it");
  }
}

}  // namespace
