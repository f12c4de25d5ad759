// Random sequences of set operations, checked step by step against std::set and the standard set
// algorithms, with every earlier version checked again at the end: nothing is ever modified.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>

#include "test_support.hpp"

namespace {

using test::key_order;
using test::keyed;
using tree = test::tree<keyed>;

struct key_less {
  bool operator()(const keyed& a, const keyed& b) const { return a.key < b.key; }
};
using model = std::set<keyed, key_less>;

enum op { add, remove, union_, inter, diff, mem, subset, add_many, op_count };

struct step {
  step(int op, std::size_t a, std::size_t b, keyed x, std::vector<int> keys)
      : kind(static_cast<enum op>(op)), a(a), b(b), x(x), keys(std::move(keys)) {}
  enum op kind;
  std::size_t a, b;  // versions taken as operands, modulo how many there are
  keyed x;
  std::vector<int> keys;  // for add_many
};

std::ostream& operator<<(std::ostream& out, const step& s) {
  return out << "op " << s.kind << " on " << s.a << ", " << s.b << " with " << s.x << " and "
             << s.keys.size() << " keys";
}

}  // namespace

namespace rc {
template <>
struct Arbitrary<keyed> {
  static Gen<keyed> arbitrary() {
    return gen::construct<keyed>(gen::inRange(-40, 41), gen::inRange(0, 4));
  }
};
template <>
struct Arbitrary<step> {
  static Gen<step> arbitrary() {
    return gen::construct<step>(gen::inRange(0, static_cast<int>(op_count)),
                                gen::arbitrary<std::size_t>(), gen::arbitrary<std::size_t>(),
                                gen::arbitrary<keyed>(),
                                gen::container<std::vector<int>>(gen::inRange(-400, 401)));
  }
};
}  // namespace rc

namespace {

// The set operations of the AVL module.
struct avl_sets {
  using S = Tree::Make<key_order>;
  static constexpr test::balance rule = test::balance::checked;
  static tree add(const keyed& x, const tree& s) { return S::add(x, s); }
  static tree remove(const keyed& x, const tree& s) { return S::remove(x, s); }
  static tree union_(const tree& a, const tree& b) { return S::union_(a, b); }
  static tree inter(const tree& a, const tree& b) { return S::inter(a, b); }
  static tree diff(const tree& a, const tree& b) { return S::diff(a, b); }
  static bool mem(const keyed& x, const tree& s) { return S::mem(x, s); }
  static bool subset(const tree& a, const tree& b) { return S::subset(a, b); }
};

// The same algorithms over a join that only builds a node: correct sets, no balance.
struct plain_sets {
  using A = Tree::detail::join_algorithms<key_order>;
  static constexpr test::balance rule = test::balance::ignored;
  static constexpr auto join = [](tree l, const keyed& k, tree r) {
    return Tree::detail::node(std::move(l), k, std::move(r));
  };
  static tree add(const keyed& x, const tree& s) { return A::add_gen(join, x, s); }
  static tree remove(const keyed& x, const tree& s) { return A::remove_gen(join, x, s); }
  static tree union_(const tree& a, const tree& b) { return A::union_gen(join, a, b); }
  static tree inter(const tree& a, const tree& b) { return A::inter_gen(join, a, b); }
  static tree diff(const tree& a, const tree& b) { return A::diff_gen(join, a, b); }
  static bool mem(const keyed& x, const tree& s) { return A::split(join, s, x).found; }
  static bool subset(const tree& a, const tree& b) { return !diff(a, b); }
};

struct version {
  tree set;
  model expected;
  std::string shape;  // as first built, elements and tags included
};

std::vector<keyed> sorted(const model& m) { return {m.begin(), m.end()}; }

// The work bound of the join-based union, intersection and difference, m log2(N/m + 1) for
// operands of sizes m <= N, with room for the constant: a result that copied what it could have
// shared builds more nodes than this.
bool shares_enough(const tree& result, const version& a, const version& b) {
  const double m = static_cast<double>(std::min(a.expected.size(), b.expected.size()));
  const double n = static_cast<double>(std::max(a.expected.size(), b.expected.size()));
  const double bound = m == 0 ? 1 : m * std::log2(n / m + 1) + 1;
  return static_cast<double>(test::new_nodes(result, {a.set, b.set})) <= 4 * bound;
}

template <class Sets>
void check_steps(const std::vector<step>& steps) {
  std::vector<version> versions{{tree(), model(), ""}};
  for (const step& s : steps) {
    const version& a = versions[s.a % versions.size()];
    const version& b = versions[s.b % versions.size()];
    tree result;
    model expected;
    switch (s.kind) {
      case mem:
        RC_ASSERT(Sets::mem(s.x, a.set) == (a.expected.count(s.x) == 1));
        continue;
      case subset:
        RC_ASSERT(Sets::subset(a.set, b.set) == std::includes(b.expected.begin(), b.expected.end(),
                                                              a.expected.begin(), a.expected.end(),
                                                              key_less()));
        continue;
      case add: {
        result = Sets::add(s.x, a.set);
        expected = a.expected;
        const bool present = !expected.insert(s.x).second;
        if (present) RC_ASSERT(result == a.set);
        RC_ASSERT(test::new_nodes(result, {a.set}) <= 4u * (height(a.set) + 1u));
        break;
      }
      case remove: {
        result = Sets::remove(s.x, a.set);
        expected = a.expected;
        if (expected.erase(s.x) == 0) RC_ASSERT(result == a.set);
        RC_ASSERT(test::new_nodes(result, {a.set}) <= 4u * (height(a.set) + 1u));
        break;
      }
      case union_:
        result = Sets::union_(a.set, b.set);
        // std::set_union takes equal elements from its first range: b's, as union_ must.
        std::set_union(b.expected.begin(), b.expected.end(), a.expected.begin(), a.expected.end(),
                       std::inserter(expected, expected.end()), key_less());
        if (!a.set) RC_ASSERT(result == b.set);
        if (!b.set) RC_ASSERT(result == a.set);
        break;
      case inter:
        result = Sets::inter(a.set, b.set);
        std::set_intersection(b.expected.begin(), b.expected.end(), a.expected.begin(),
                              a.expected.end(), std::inserter(expected, expected.end()),
                              key_less());
        break;
      case diff:
        result = Sets::diff(a.set, b.set);
        std::set_difference(a.expected.begin(), a.expected.end(), b.expected.begin(),
                            b.expected.end(), std::inserter(expected, expected.end()), key_less());
        if (!b.set) RC_ASSERT(result == a.set);
        break;
      case add_many:
        result = a.set;
        expected = a.expected;
        for (int key : s.keys) {
          result = Sets::add({key, s.x.tag}, result);
          expected.insert({key, s.x.tag});
        }
        break;
      case op_count:
        RC_FAIL("no such operation");
    }
    // Without balance, a split walks paths as long as the tree: no such bound holds.
    if (Sets::rule == test::balance::checked &&
        (s.kind == union_ || s.kind == inter || s.kind == diff)) {
      RC_ASSERT(shares_enough(result, a, b));
    }
    const std::string broken = test::violation<key_order>(result, Sets::rule);
    RC_ASSERT(broken == "");
    RC_ASSERT(test::elements(result) == sorted(expected));
    versions.push_back({result, std::move(expected), test::shape(result)});
  }
  for (const version& v : versions) {
    RC_ASSERT(test::shape(v.set) == v.shape);
    RC_ASSERT(test::elements(v.set) == sorted(v.expected));
  }
}

RC_GTEST_PROP(AvlSets, MatchStdSetAndStayIntact, (const std::vector<step>& steps)) {
  check_steps<avl_sets>(steps);
}

RC_GTEST_PROP(PlainJoinSets, MatchStdSetAndStayIntact, (const std::vector<step>& steps)) {
  check_steps<plain_sets>(steps);
}

}  // namespace
