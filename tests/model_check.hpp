// Sequences of set operations checked step by step against std::set and the standard set
// algorithms, with every earlier version checked again at the end: nothing is ever modified.
// Shared by the property test and the fuzzer, which differ only in how they make the steps.
#pragma once

#include <algorithm>
#include <cmath>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace model_check {

using test::key_order;
using test::keyed;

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

inline std::ostream& operator<<(std::ostream& out, const step& s) {
  return out << "op " << s.kind << " on " << s.a << ", " << s.b << " with " << s.x << " and "
             << s.keys.size() << " keys";
}

// The set operations of the AVL module.
template <class Memory>
struct avl_sets {
  using S = Tree::Make<key_order, Memory>;
  using tree = typename S::tree;
  static constexpr const char* join_name = "avl";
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
template <class Memory>
struct plain_sets {
  using A = Tree::detail::join_algorithms<key_order, Memory>;
  using tree = typename A::tree;
  static constexpr const char* join_name = "plain";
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

// Test names: the join, then the memory policy.
struct names {
  template <class Sets>
  static std::string GetName(int) {
    return Sets::join_name + ("_" + test::policy_name<typename Sets::tree::memory>());
  }
};

template <class T>
struct version {
  T set;
  model expected;
  std::string shape;  // as first built, elements and tags included
};

inline std::vector<keyed> sorted(const model& m) { return {m.begin(), m.end()}; }

// The work bound of the join-based union, intersection and difference, m log2(N/m + 1) for
// operands of sizes m <= N, with room for the constant: a result that copied what it could have
// shared builds more nodes than this.
template <class T>
bool shares_enough(const T& result, const version<T>& a, const version<T>& b) {
  const double m = static_cast<double>(std::min(a.expected.size(), b.expected.size()));
  const double n = static_cast<double>(std::max(a.expected.size(), b.expected.size()));
  const double bound = m == 0 ? 1 : m * std::log2(n / m + 1) + 1;
  return static_cast<double>(test::new_nodes(result, {a.set, b.set})) <= 4 * bound;
}

// Runs steps from a single empty set, checking each result against the model as it goes and
// every version again at the end. require(ok, what) reports a failed check.
template <class Sets, class Require>
void check_steps(const std::vector<step>& steps, Require require) {
  using tree = typename Sets::tree;
  std::vector<version<tree>> versions{{tree(), model(), ""}};
  for (const step& s : steps) {
    const version<tree>& a = versions[s.a % versions.size()];
    const version<tree>& b = versions[s.b % versions.size()];
    tree result;
    model expected;
    switch (s.kind) {
      case mem:
        require(Sets::mem(s.x, a.set) == (a.expected.count(s.x) == 1),
                "mem disagrees with the model");
        continue;
      case subset:
        require(Sets::subset(a.set, b.set) == std::includes(b.expected.begin(), b.expected.end(),
                                                            a.expected.begin(), a.expected.end(),
                                                            key_less()),
                "subset disagrees with the model");
        continue;
      case add: {
        result = Sets::add(s.x, a.set);
        expected = a.expected;
        const bool present = !expected.insert(s.x).second;
        if (present) require(result == a.set, "did not return its operand itself");
        require(test::new_nodes(result, {a.set}) <= 4u * (height(a.set) + 1u),
                "built more nodes than one path needs");
        break;
      }
      case remove: {
        result = Sets::remove(s.x, a.set);
        expected = a.expected;
        if (expected.erase(s.x) == 0) require(result == a.set, "did not return its operand itself");
        require(test::new_nodes(result, {a.set}) <= 4u * (height(a.set) + 1u),
                "built more nodes than one path needs");
        break;
      }
      case union_:
        result = Sets::union_(a.set, b.set);
        // std::set_union takes equal elements from its first range: b's, as union_ must.
        std::set_union(b.expected.begin(), b.expected.end(), a.expected.begin(), a.expected.end(),
                       std::inserter(expected, expected.end()), key_less());
        if (!a.set) require(result == b.set, "did not return its operand itself");
        if (!b.set) require(result == a.set, "did not return its operand itself");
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
        if (!b.set) require(result == a.set, "did not return its operand itself");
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
        require(false, "no such operation");
    }
    // Without balance, a split walks paths as long as the tree: no such bound holds.
    if (Sets::rule == test::balance::checked &&
        (s.kind == union_ || s.kind == inter || s.kind == diff)) {
      require(shares_enough(result, a, b), "built more nodes than the work bound allows");
    }
    const std::string broken = test::violation<key_order>(result, Sets::rule);
    require(broken.empty(), broken.c_str());
    require(test::elements(result) == sorted(expected), "elements differ from the model");
    versions.push_back({result, std::move(expected), test::shape(result)});
  }
  for (const version<tree>& v : versions) {
    require(test::shape(v.set) == v.shape, "an earlier version changed shape");
    require(test::elements(v.set) == sorted(v.expected), "an earlier version changed elements");
  }
}

}  // namespace model_check
