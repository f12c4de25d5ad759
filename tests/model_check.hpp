// Sequences of set operations checked step by step against std::set and the standard set
// algorithms, with every earlier version checked again at the end: nothing is ever modified.
// Shared by the property test and the fuzzer, which differ only in how they make the steps.
#pragma once

#include <algorithm>
#include <cmath>
#include <compare>
#include <iterator>
#include <numeric>
#include <ostream>
#include <ranges>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <avlset/augmented.hpp>

#include "compact_support.hpp"
#include "test_support.hpp"

namespace model_check {

using test::key_order;
using test::keyed;

struct key_less {
  bool operator()(const keyed& a, const keyed& b) const { return a.key < b.key; }
};
using model = std::set<keyed, key_less>;

enum op {
  add,
  remove,
  union_,
  inter,
  diff,
  mem,
  subset,
  add_many,
  filter,     // by a predicate that x chooses
  partition,  // the same predicate: the first part becomes the version, the second is checked
  of_range,   // of(keys), each tagged with its position, duplicates and all
  of_sorted,  // of_sorted(keys), which must refuse keys that are not strictly increasing
  queries,    // everything that reads a version, and the comparisons of two
  changes,    // from a to b: what b added becomes the version, what it removed is checked
  op_count
};

struct step {
  step(int op, std::size_t a, std::size_t b, keyed x, std::vector<int> keys)
      : kind(static_cast<enum op>(op)), a(a), b(b), x(x), keys(std::move(keys)) {}
  enum op kind;
  std::size_t a, b;  // versions taken as operands, modulo how many there are
  keyed x;
  std::vector<int> keys;  // for add_many, of_range and of_sorted
};

inline std::ostream& operator<<(std::ostream& out, const step& s) {
  return out << "op " << s.kind << " on " << s.a << ", " << s.b << " with " << s.x << " and "
             << s.keys.size() << " keys";
}

// What the augmented sets of the model check keep of a range of elements: how many, the sum of
// their keys, the first and last key, which only a combine that keeps the order gets right, and
// the tags present, one bit for each class of them modulo 32, which aug_filter selects by.
struct keyed_summary {
  struct value {
    int count = 0;
    long key_sum = 0;
    int first = 0, last = 0;
    unsigned tags = 0;
    friend bool operator==(const value&, const value&) = default;
  };
  static unsigned tag_bit(int tag) { return 1u << (static_cast<unsigned>(tag) % 32); }
  static value of(const keyed& e) { return {1, e.key, e.key, e.key, tag_bit(e.tag)}; }
  static value combine(const value& a, const value& b) {
    if (a.count == 0) return b;
    if (b.count == 0) return a;
    return {a.count + b.count, a.key_sum + b.key_sum, a.first, b.last, a.tags | b.tags};
  }
  static value identity() { return {}; }
};
template <class Memory>
using augmented = Tree::Make_augmented<key_order, keyed_summary, Memory>;

// The summary of a run of the model's elements, folded in order.
template <class It>
keyed_summary::value summary_of(It first, It last) {
  return std::accumulate(first, last, keyed_summary::identity(),
                         [](const auto& acc, const keyed& e) {
                           return keyed_summary::combine(acc, keyed_summary::of(e));
                         });
}

// The set operations of the AVL module, or of another built on the same join: the augmented
// one's results are checked besides by what its nodes keep, and their shapes must be the AVL
// module's.
template <class Memory, class Module = Tree::Make<key_order, Memory>>
struct avl_sets {
  using S = Module;
  using tree = typename S::tree;
  static constexpr bool is_sized = requires(const tree& t) { S::nth(0, t); };
  static constexpr const char* join_name = requires(const tree& t) { S::aug_val(t); }
  ? "augmented" : (is_sized ? "sized" : "avl");
  static constexpr test::balance rule = test::balance::checked;
  static tree add(const keyed& x, const tree& s) { return S::add(x, s); }
  static tree remove(const keyed& x, const tree& s) { return S::remove(x, s); }
  static tree union_(const tree& a, const tree& b) { return S::union_(a, b); }
  static tree inter(const tree& a, const tree& b) { return S::inter(a, b); }
  static tree diff(const tree& a, const tree& b) { return S::diff(a, b); }
  static bool mem(const keyed& x, const tree& s) { return S::mem(x, s); }
  static bool subset(const tree& a, const tree& b) { return S::subset(a, b); }
  template <class P>
  static tree filter(P p, const tree& s) {
    return S::filter(p, s);
  }
  template <class P>
  static std::pair<tree, tree> partition(P p, const tree& s) {
    return S::partition(p, s);
  }
  static bool disjoint(const tree& a, const tree& b) { return S::disjoint(a, b); }
  static std::pair<tree, tree> changes(const tree& a, const tree& b) {
    auto [removed, added] = S::changes(a, b);
    return {std::move(removed), std::move(added)};
  }
};

// The same algorithms over a join that only builds a node: correct sets, no balance.
template <class Memory>
struct plain_sets {
  using A = Tree::detail::join_algorithms<key_order, Memory>;
  using S = Tree::Make<key_order, Memory>;  // for construction, which needs no join
  using tree = typename A::tree;
  static constexpr const char* join_name = "plain";
  static constexpr bool is_sized = false;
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
  template <class P>
  static tree filter(P p, const tree& s) {
    return A::filter_gen(join, p, s);
  }
  template <class P>
  static std::pair<tree, tree> partition(P p, const tree& s) {
    auto [in, out] = A::partition_gen(join, p, s);
    return {std::move(in), std::move(out)};
  }
  static bool disjoint(const tree& a, const tree& b) { return A::disjoint_gen(join, a, b); }
  static std::pair<tree, tree> changes(const tree& a, const tree& b) {
    auto never = [](const keyed&, const keyed&) { return false; };
    auto found = A::template changes_gen<bool>(join, never, a, b);
    return {std::move(found.removed), std::move(found.added)};
  }
};

// The compact sets, at a small leaf capacity, so that a few dozen elements make a top of nodes:
// their own members, checked against the same model and by their own rules.
template <class Memory>
struct compact_sets : avl_sets<Memory, Tree::detail::compact_members<key_order, Memory, 16>> {
  static constexpr const char* join_name = "compact";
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

inline bool same(const keyed& a, const keyed& b) { return a.key == b.key && a.tag == b.tag; }

// An element chosen by x, so that each step filters by a predicate of its own.
inline auto predicate_of(const keyed& x) {
  return [k = x.key](const keyed& e) { return ((e.key - k) % 3 + 3) % 3 != 0; };
}

// The members that read a set, which work on any tree of the module's type, balanced or not,
// against the model: the walks, the searches and the split, and the comparisons of a and b.
template <class S, class T, class Require>
void check_queries(const version<T>& a, const version<T>& b, const keyed& x, Require require) {
  const std::vector<keyed> in_order = sorted(a.expected);
  require(S::cardinal(a.set) == a.expected.size(), "cardinal disagrees with the model");
  require(S::elements(a.set) == in_order, "elements disagree with the model");
  const std::vector<keyed> backwards(std::make_reverse_iterator(a.set.end()),
                                     std::make_reverse_iterator(a.set.begin()));
  require(std::equal(backwards.begin(), backwards.end(), in_order.rbegin(), in_order.rend(), same),
          "the walk backwards disagrees with the model");
  const auto min = S::min_elt(a.set), max = S::max_elt(a.set);
  require(a.expected.empty()
              ? !min && !max
              : min && max && same(*min, *a.expected.begin()) && same(*max, *a.expected.rbegin()),
          "min_elt or max_elt disagrees with the model");
  const auto stored = a.expected.find(x);
  const auto found = S::find(x, a.set);
  require(stored == a.expected.end() ? !found : found && same(*found, *stored),
          "find disagrees with the model");
  const auto bound_agrees = [&](typename T::const_iterator got, model::const_iterator want) {
    return want == a.expected.end() ? got == a.set.end() : got != a.set.end() && same(*got, *want);
  };
  require(bound_agrees(S::lower_bound(x, a.set), a.expected.lower_bound(x)),
          "lower_bound disagrees with the model");
  require(bound_agrees(S::upper_bound(x, a.set), a.expected.upper_bound(x)),
          "upper_bound disagrees with the model");
  const auto [below, present, above] = S::split(x, a.set);
  require(
      present == (stored != a.expected.end()) &&
          test::elements(below) ==
              std::vector<keyed>(a.expected.begin(), a.expected.lower_bound(x)) &&
          test::elements(above) == std::vector<keyed>(a.expected.upper_bound(x), a.expected.end()),
      "split disagrees with the model");
  const auto p = predicate_of(x);
  require(S::for_all(p, a.set) == std::ranges::all_of(in_order, p) &&
              S::exists(p, a.set) == std::ranges::any_of(in_order, p),
          "for_all or exists disagrees with the model");

  const std::vector<keyed> other = sorted(b.expected);
  const auto by_key = [](const keyed& l, const keyed& r) { return l.key <=> r.key; };
  const auto order = std::lexicographical_compare_three_way(in_order.begin(), in_order.end(),
                                                            other.begin(), other.end(), by_key);
  const int c = S::compare(a.set, b.set);
  require((c < 0) == (order < 0) && (c == 0) == (order == 0), "compare disagrees with the model");
  require(S::equal(a.set, b.set) == (order == 0), "equal disagrees with the model");
  std::vector<keyed> shared;
  std::set_intersection(in_order.begin(), in_order.end(), other.begin(), other.end(),
                        std::back_inserter(shared), key_less());
  require(S::disjoint(a.set, b.set) == shared.empty(), "disjoint disagrees with the model");
}

template <class S, class T, class Require>
void check_aug_members(const version<T>& a, const keyed& x, Require require);

// The members of the sized and augmented sets against the model, at positions and keys that x
// chooses: rank, nth and split_at, and where there are summaries, those of the whole, of the
// elements below x, of a range from x, and aug_filter by x's tag.
template <class S, class T, class Require>
void check_summaries(const version<T>& a, const keyed& x, Require require) {
  const std::vector<keyed> in_order = sorted(a.expected);
  const std::size_t n = in_order.size();
  require(S::cardinal(a.set) == n && std::ranges::size(a.set) == n,
          "cardinal disagrees with the model");
  const auto lower = a.expected.lower_bound(x);
  const auto rank = static_cast<std::size_t>(std::distance(a.expected.begin(), lower));
  require(S::rank(x, a.set) == rank, "rank disagrees with the model");
  const std::size_t spread = static_cast<std::size_t>(x.tag) * 5;
  for (std::size_t i : {std::size_t{0}, rank, rank + spread, n - 1, n, n + 1}) {
    const auto got = S::nth(i, a.set);
    require(i < n ? got && same(*got, in_order[i]) : !got, "nth disagrees with the model");
    const auto [first, rest] = S::split_at(i, a.set);
    const std::size_t cut = std::min(i, n);
    require(test::elements(first) == std::vector<keyed>(in_order.begin(), in_order.begin() + cut) &&
                test::elements(rest) == std::vector<keyed>(in_order.begin() + cut, in_order.end()),
            "split_at disagrees with the model");
    for (const T* part : {&first, &rest}) {
      const std::string broken = test::violation<key_order>(*part);
      require(broken.empty(), broken.c_str());
    }
    if (cut == 0) require(rest == a.set, "split_at at 0 lost its operand");
    if (cut == n) require(first == a.set, "split_at past the end lost its operand");
  }
  if constexpr (requires { S::aug_val(a.set); }) check_aug_members<S>(a, x, require);
}

template <class S, class T, class Require>
void check_aug_members(const version<T>& a, const keyed& x, Require require) {
  const std::vector<keyed> in_order = sorted(a.expected);
  const std::size_t n = in_order.size();
  const auto lower = a.expected.lower_bound(x);
  require(S::aug_val(a.set) == summary_of(in_order.begin(), in_order.end()),
          "aug_val disagrees with the model");
  require(S::aug_below(x, a.set) == summary_of(a.expected.begin(), lower),
          "aug_below disagrees with the model");
  const keyed hi{x.key + x.tag * 7 - 6, 0};  // below x for tag 0: an empty range
  const auto want =
      x.key < hi.key ? summary_of(lower, a.expected.lower_bound(hi)) : keyed_summary::identity();
  require(S::aug_range(x, hi, a.set) == want, "aug_range disagrees with the model");
  const unsigned tag = keyed_summary::tag_bit(x.tag);
  const T kept =
      S::aug_filter([tag](const keyed_summary::value& v) { return (v.tags & tag) != 0; }, a.set);
  std::vector<keyed> tagged;
  std::ranges::copy_if(in_order, std::back_inserter(tagged),
                       [tag](const keyed& e) { return keyed_summary::tag_bit(e.tag) == tag; });
  const std::string broken = test::violation<key_order>(kept);
  require(broken.empty(), broken.c_str());
  require(test::elements(kept) == tagged, "aug_filter disagrees with the model");
  if (tagged.size() == n) require(kept == a.set, "aug_filter keeping everything lost its operand");
}

// Runs steps from a single empty set, checking each result against the model as it goes and
// every version again at the end. require(ok, what) reports a failed check.
// Gives the shapes of the versions, in the order they were made.
template <class Sets, class Require>
std::vector<std::string> check_steps(const std::vector<step>& steps, Require require) {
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
      case filter: {
        const auto p = predicate_of(s.x);
        result = Sets::filter(p, a.set);
        std::ranges::copy_if(a.expected, std::inserter(expected, expected.end()), p);
        if (expected.size() == a.expected.size()) {
          require(result == a.set, "filter keeping everything did not return its operand");
        }
        break;
      }
      case partition: {
        const auto p = predicate_of(s.x);
        auto [in, out] = Sets::partition(p, a.set);
        model rest;
        for (const keyed& e : a.expected)
          (p(e) ? expected : rest).insert(e);
        const std::string broken = test::violation<key_order>(out, Sets::rule);
        require(broken.empty(), broken.c_str());
        require(test::elements(out) == sorted(rest), "the second part disagrees with the model");
        if (rest.empty()) require(in == a.set, "a partition keeping everything lost its operand");
        if (expected.empty()) require(out == a.set, "a partition keeping nothing lost its operand");
        result = std::move(in);
        break;
      }
      case of_range: {
        std::vector<keyed> xs;
        for (int key : s.keys) {
          xs.push_back({key, static_cast<int>(xs.size())});
          expected.insert(xs.back());  // the first of equal ones stays
        }
        result = Sets::S::of(xs);
        break;
      }
      case of_sorted: {
        // Keys as drawn, mostly out of order, or, for an even tag, sorted and made distinct.
        std::vector<int> keys = s.keys;
        if (s.x.tag % 2 == 0) {
          std::ranges::sort(keys);
          keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        }
        std::vector<keyed> xs;
        for (int key : keys)
          xs.push_back({key, s.x.tag});
        const bool increasing = std::ranges::adjacent_find(xs, [](const keyed& l, const keyed& r) {
                                  return l.key >= r.key;
                                }) == xs.end();
        try {
          result = Sets::S::of_sorted(xs);
          require(increasing, "of_sorted took keys out of order");
        } catch (const std::invalid_argument&) {
          require(!increasing, "of_sorted refused increasing keys");
          continue;
        }
        expected.insert(xs.begin(), xs.end());
        break;
      }
      case changes: {
        const auto [removed, added] = Sets::changes(a.set, b.set);
        model gone;
        std::set_difference(a.expected.begin(), a.expected.end(), b.expected.begin(),
                            b.expected.end(), std::inserter(gone, gone.end()), key_less());
        std::set_difference(b.expected.begin(), b.expected.end(), a.expected.begin(),
                            a.expected.end(), std::inserter(expected, expected.end()), key_less());
        const std::string broken = test::violation<key_order>(removed, Sets::rule);
        require(broken.empty(), broken.c_str());
        require(test::elements(removed) == sorted(gone), "changes removed other elements");
        if (a.set == b.set) require(!removed && !added, "changes of a version to itself");
        result = added;
        break;
      }
      case queries:
        check_queries<typename Sets::S>(a, b, s.x, require);
        if constexpr (Sets::is_sized) check_summaries<typename Sets::S>(a, s.x, require);
        continue;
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
    if constexpr (Sets::is_sized) {
      require(test::summary_violation(v.set).empty(), "an earlier version changed its summaries");
      check_summaries<typename Sets::S>(v, v.expected.empty() ? keyed{0, 1} : *v.expected.begin(),
                                        require);
    }
  }
  std::vector<std::string> shapes;
  for (const version<tree>& v : versions)
    shapes.push_back(v.shape);
  return shapes;
}

}  // namespace model_check
