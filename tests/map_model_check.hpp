// Sequences of map operations checked step by step against std::map, with every earlier version
// checked again at the end: nothing is ever modified. Shared by the property test and the fuzzer,
// which differ only in how they make the steps, as model_check.hpp is for the sets.
//
// The keys carry a tag that their ordering ignores, as the sets' elements do, so that a result
// tells which of two equal keys it kept: the model maps each key's ordered part to the whole
// binding, key as stored included.
#pragma once

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <avlset/augmented.hpp>
#include <avlset/map.hpp>

#include "test_support.hpp"

namespace map_model_check {

using test::keyed;
template <class Memory>
using maps = Tree::Make_map<test::key_order, int, Memory>;
using binding = Tree::binding<keyed, int>;
using model = std::map<int, binding>;

// Bindings ordered by their keys, for the invariant checker.
struct binding_order {
  using element = binding;
  static int compare(const binding& a, const binding& b) {
    return test::three_way(a.key.key, b.key.key);
  }
};

enum op {
  add,
  add_many,  // keys, each bound to its position: grows a version, rebinding some of its keys
  remove,
  update,  // by an f that the step chooses: unbind, bind to the step's value, or add one
  union_,
  union_with,  // by an f that drops some keys and tells v1 from v2
  inter_with,  // the same f
  diff,
  filter,     // by a predicate that the step chooses
  partition,  // the same predicate: the first part becomes the version, the second is checked
  map_values,
  listed,     // singleton(x, v), or of({...}) listing x twice
  of_range,   // of(keys), each bound to its position, duplicates and all
  of_sorted,  // of_sorted(keys), which must refuse keys that are not strictly increasing
  queries,    // everything that reads a version, and the comparisons of two
  changes,    // from a to b, by values of the same parity: the changed becomes the version
  op_count
};

struct step {
  step(int op, std::size_t a, std::size_t b, keyed x, int value, std::vector<int> keys)
      : kind(static_cast<enum op>(op)), a(a), b(b), x(x), value(value), keys(std::move(keys)) {}
  enum op kind;
  std::size_t a, b;  // versions taken as operands, as check_steps reads them
  keyed x;
  int value;              // small and not negative
  std::vector<int> keys;  // for add_many, of_range and of_sorted
};

inline std::ostream& operator<<(std::ostream& out, const step& s) {
  return out << "op " << s.kind << " on " << s.a << ", " << s.b << " with " << s.x << " -> "
             << s.value << " and " << s.keys.size() << " keys";
}

template <class T>
struct version {
  T map;
  model expected;
  std::string shape;  // of the keys, tags included, as first built
};

// The keys' tree, e.g. "((1/0)2/0(3/0))": the values left out, so that map_values, which keeps
// the keys and the shape, is compared with its operand by it.
template <class M, class S>
void append_key_shape(const Tree::detail::tree<binding, M, S>& t, std::ostream& out) {
  if (!t) return;
  out << '(';
  append_key_shape(t->left, out);
  out << t->value.key;
  append_key_shape(t->right, out);
  out << ')';
}
template <class M, class S>
std::string key_shape(const Tree::detail::tree<binding, M, S>& t) {
  std::ostringstream out;
  append_key_shape(t, out);
  return out.str();
}

inline std::vector<binding> bindings_of(model::const_iterator first, model::const_iterator last) {
  std::vector<binding> out;
  for (; first != last; ++first)
    out.push_back(first->second);
  return out;
}
inline std::vector<binding> bindings_of(const model& m) { return bindings_of(m.begin(), m.end()); }
inline std::vector<int> keys_of(const model& m) {
  std::vector<int> out;
  for (const auto& entry : m)
    out.push_back(entry.first);
  return out;
}

inline int mod(int x, int n) { return (x % n + n) % n; }

// Holds where k + v + x falls in one residue class, modulo 2 to 5 as the step's value chooses, or
// for the other half of the values where it does not: rarely or mostly, so that a map all of
// whose bindings pass, or none, comes up often.
inline auto predicate_of(const step& s) {
  const int modulus = 2 + s.value % 4;
  const bool in_class = s.value / 4 % 2 == 0;
  return [x = s.x.key, modulus, in_class](const keyed& k, int v) {
    return (mod(k.key + v + x, modulus) == 0) == in_class;
  };
}

// update's f, chosen by the step: unbind, bind to the step's value, or add one to the value
// bound (leaving an unbound key unbound).
inline std::optional<int> updated(const step& s, const std::optional<int>& now) {
  switch (s.value % 3) {
    case 0:
      return std::nullopt;
    case 1:
      return s.value;
    default:
      return now ? std::optional<int>(*now + 1) : std::nullopt;
  }
}

// union_with's and inter_with's f: drops a third of the keys, and keeps the values small while
// telling v1 from v2.
inline std::optional<int> combined(const step& s, int k, int v1, int v2) {
  if (mod(k + v1 + v2 + s.value, 3) == 0) return std::nullopt;
  return mod(5 * v1 + v2 + s.value, 32);
}

inline int remapped(const step& s, int k, int v) { return mod(3 * v + k + s.value, 16); }

// The key a step names in a version: x itself, or for a tag of 2 or more the key bound at x's
// position, modulo the size, with x's tag: bound keys come up as often as unbound ones.
inline keyed aimed(const step& s, const model& m) {
  if (s.x.tag < 2 || m.empty()) return s.x;
  const auto at = std::next(m.begin(), mod(s.x.key, static_cast<int>(m.size())));
  return {at->first, s.x.tag};
}

// The work bound of the join-based combinations, m log2(N/m + 1) for operands of sizes m <= N,
// with room for the constant: a result that copied what it could have shared builds more nodes.
template <class T>
bool shares_enough(const T& result, const version<T>& a, const version<T>& b) {
  const double m = static_cast<double>(std::min(a.expected.size(), b.expected.size()));
  const double n = static_cast<double>(std::max(a.expected.size(), b.expected.size()));
  const double bound = m == 0 ? 1 : m * std::log2(n / m + 1) + 1;
  return static_cast<double>(test::new_nodes(result, {a.map, b.map})) <= 4 * bound;
}

// The members that read a map, against the model: the walks, the searches and the split, and
// the comparisons of a with b and with copies of a built another way: the same bindings, all but
// the last, and the last value raised.
template <class M, class T, class Require>
void check_queries(const version<T>& a, const version<T>& b, const step& s, Require require) {
  const std::vector<binding> in_order = bindings_of(a.expected);
  require(M::is_empty(a.map) == a.expected.empty(), "is_empty disagrees with the model");
  require(M::cardinal(a.map) == a.expected.size(), "cardinal disagrees with the model");
  require(M::bindings(a.map) == in_order, "bindings disagree with the model");
  const std::vector<binding> backwards(std::make_reverse_iterator(a.map.end()),
                                       std::make_reverse_iterator(a.map.begin()));
  require(backwards == std::vector<binding>(in_order.rbegin(), in_order.rend()),
          "the walk backwards disagrees with the model");
  const auto min = M::min_binding(a.map), max = M::max_binding(a.map);
  require(in_order.empty() ? !min && !max : min == in_order.front() && max == in_order.back(),
          "min_binding or max_binding disagrees with the model");

  const keyed x = aimed(s, a.expected);
  const int k = x.key;
  const auto stored = a.expected.find(k);
  const bool bound = stored != a.expected.end();
  // Read out by hand: g++ 12 takes the comparison of two optionals for a read of an unset one.
  const auto is_bound_value = [&](const std::optional<int>& v) {
    return bound ? v && *v == stored->second.value : !v;
  };
  require(M::mem(x, a.map) == bound, "mem disagrees with the model");
  require(is_bound_value(M::find(x, a.map)), "find disagrees with the model");
  const auto [below, found, above] = M::split(x, a.map);
  require(test::violation<binding_order>(below).empty() &&
              test::violation<binding_order>(above).empty(),
          "a part of split is not an AVL tree");
  require(is_bound_value(found) &&
              test::elements(below) == bindings_of(a.expected.begin(), a.expected.lower_bound(k)) &&
              test::elements(above) == bindings_of(a.expected.upper_bound(k), a.expected.end()),
          "split disagrees with the model");
  require(std::vector<binding>(M::lower_bound(x, a.map), a.map.end()) ==
              bindings_of(a.expected.lower_bound(k), a.expected.end()),
          "the walk from lower_bound disagrees with the model");

  const auto p = predicate_of(s);
  const auto holds = [&p](const binding& e) { return p(e.key, e.value); };
  require(M::for_all(p, a.map) == std::ranges::all_of(in_order, holds) &&
              M::exists(p, a.map) == std::ranges::any_of(in_order, holds),
          "for_all or exists disagrees with the model");
  const auto append = [](const keyed& key, int v, std::vector<binding> seen) {
    seen.push_back({key, v});
    return seen;
  };
  require(M::fold(append, a.map, std::vector<binding>()) == in_order,
          "fold did not see the bindings in increasing key order");
  std::vector<binding> seen;
  M::iter([&seen](const keyed& key, int v) { seen.push_back({key, v}); }, a.map);
  require(seen == in_order, "iter did not see the bindings in increasing key order");

  // Compared by keys, then values, by a cmp whose results compare reads by their sign alone;
  // equal by keys and the values' parity, which eq alone knows.
  const auto by_value = [](int v1, int v2) { return v1 - v2; };
  const auto same_parity = [](int v1, int v2) { return (v1 - v2) % 2 == 0; };
  const auto by_binding = [](const binding& l, const binding& r) {
    if (const auto c = l.key.key <=> r.key.key; c != 0) return c;
    return l.value <=> r.value;
  };
  const auto check_against = [&](const T& other_map, const std::vector<binding>& other) {
    const auto order = std::lexicographical_compare_three_way(
        in_order.begin(), in_order.end(), other.begin(), other.end(), by_binding);
    const int c = M::compare(by_value, a.map, other_map);
    require((c < 0) == (order < 0) && (c == 0) == (order == 0), "compare disagrees with the model");
    const bool alike = std::ranges::equal(in_order, other, [&](const binding& l, const binding& r) {
      return l.key.key == r.key.key && same_parity(l.value, r.value);
    });
    require(M::equal(same_parity, a.map, other_map) == alike, "equal disagrees with the model");
  };
  check_against(b.map, bindings_of(b.expected));
  check_against(M::of_sorted(in_order), in_order);
  if (!in_order.empty()) {
    // A prefix of a, and a with its last value raised by one or two: orders that only the end of
    // the walk decides.
    std::vector<binding> changed(in_order.begin(), in_order.end() - 1);
    check_against(M::remove(in_order.back().key, a.map), changed);
    changed.push_back({in_order.back().key, in_order.back().value + 1 + s.value % 2});
    check_against(M::add(changed.back().key, changed.back().value, a.map), changed);
  }
}

// What the augmented maps of the model check keep of a range of bindings: how many, the sum of
// the values, the first and last key, which only a combine that keeps the order gets right, and
// the largest value, which aug_filter selects by.
struct binding_summary {
  struct value {
    int count = 0;
    long value_sum = 0;
    int first = 0, last = 0;
    int largest = -1;
    friend bool operator==(const value&, const value&) = default;
  };
  static value of(const keyed& k, int v) { return {1, v, k.key, k.key, v}; }
  static value combine(const value& a, const value& b) {
    if (a.count == 0) return b;
    if (b.count == 0) return a;
    return {a.count + b.count, a.value_sum + b.value_sum, a.first, b.last,
            std::max(a.largest, b.largest)};
  }
  static value identity() { return {}; }
};
template <class Memory>
using augmented_maps = Tree::Make_augmented_map<test::key_order, int, binding_summary, Memory>;

// The summary of a run of the model's bindings, folded in order.
inline binding_summary::value summary_of(model::const_iterator first, model::const_iterator last) {
  binding_summary::value folded = binding_summary::identity();
  for (; first != last; ++first)
    folded = binding_summary::combine(folded,
                                      binding_summary::of(first->second.key, first->second.value));
  return folded;
}

// The members of the sized and augmented maps against the model, at the key and positions the
// step chooses: rank, nth and split_at, and where there are summaries, those of the whole, of
// the keys below x, of a range from x, and aug_filter by the largest value.
template <class M, class T, class Require>
void check_summaries(const version<T>& a, const step& s, Require require) {
  const std::vector<binding> in_order = bindings_of(a.expected);
  const std::size_t n = in_order.size();
  require(M::cardinal(a.map) == n && std::ranges::size(a.map) == n,
          "cardinal disagrees with the model");
  const keyed x = aimed(s, a.expected);
  const auto lower = a.expected.lower_bound(x.key);
  const auto rank = static_cast<std::size_t>(std::distance(a.expected.begin(), lower));
  require(M::rank(x, a.map) == rank, "rank disagrees with the model");
  for (std::size_t i : {std::size_t{0}, rank, rank + static_cast<std::size_t>(s.value), n - 1, n}) {
    const auto got = M::nth(i, a.map);
    require(i < n ? got && *got == in_order[i] : !got, "nth disagrees with the model");
    const auto [first, rest] = M::split_at(i, a.map);
    const std::size_t cut = std::min(i, n);
    require(test::violation<binding_order>(first).empty() &&
                test::violation<binding_order>(rest).empty(),
            "a part of split_at is not an AVL tree");
    require(
        test::elements(first) == std::vector<binding>(in_order.begin(), in_order.begin() + cut) &&
            test::elements(rest) == std::vector<binding>(in_order.begin() + cut, in_order.end()),
        "split_at disagrees with the model");
  }
  if constexpr (requires { M::aug_val(a.map); }) {
    require(M::aug_val(a.map) == summary_of(a.expected.begin(), a.expected.end()),
            "aug_val disagrees with the model");
    require(M::aug_below(x, a.map) == summary_of(a.expected.begin(), lower),
            "aug_below disagrees with the model");
    const keyed hi{x.key + s.value * 3 - 4, 0};
    const auto want = x.key < hi.key ? summary_of(lower, a.expected.lower_bound(hi.key))
                                     : binding_summary::identity();
    require(M::aug_range(x, hi, a.map) == want, "aug_range disagrees with the model");
    const int threshold = s.value;
    const T kept = M::aug_filter(
        [threshold](const binding_summary::value& v) { return v.largest >= threshold; }, a.map);
    std::vector<binding> large;
    std::ranges::copy_if(in_order, std::back_inserter(large),
                         [threshold](const binding& e) { return e.value >= threshold; });
    require(test::violation<binding_order>(kept).empty(), "aug_filter built no AVL tree");
    require(test::elements(kept) == large, "aug_filter disagrees with the model");
    if (large.size() == n) require(kept == a.map, "aug_filter keeping all lost its operand");
  }
}

// Runs steps from the empty map, checking each result against the model as it goes and every
// version again at the end. require(ok, what) reports a failed check. M is the module, by default
// the plain maps; gives the shapes of the versions' keys, in the order they were made.
template <class Memory, class M = maps<Memory>, class Require>
std::vector<std::string> check_steps(const std::vector<step>& steps, Require require) {
  using map = typename M::map;
  constexpr bool sized = requires(const map& m) { M::nth(0, m); };
  const auto agrees = [&require](const map& m, const model& expected, const char* what) {
    const std::string broken = test::violation<binding_order>(m);
    require(broken.empty(), broken.c_str());
    require(test::elements(m) == bindings_of(expected), what);
  };
  std::vector<version<map>> versions{{M::empty, model(), ""}};
  for (const step& s : steps) {
    // a among the newest three, so that a sequence grows its maps rather than restarting from
    // the many small ones; b among all.
    const version<map>& a =
        versions[versions.size() - 1 - s.a % std::min<std::size_t>(versions.size(), 3)];
    const version<map>& b = versions[s.b % versions.size()];
    const keyed x = aimed(s, a.expected);
    const int k = x.key;
    map result;
    model expected;
    switch (s.kind) {
      case add:
        result = M::add(x, s.value, a.map);
        expected = a.expected;
        expected.insert_or_assign(k, binding{x, s.value});
        break;
      case add_many:
        result = a.map;
        expected = a.expected;
        for (std::size_t i = 0; i < s.keys.size(); ++i) {
          const binding e{{s.keys[i], s.x.tag}, static_cast<int>(i)};
          result = M::add(e.key, e.value, result);
          expected.insert_or_assign(e.key.key, e);
        }
        break;
      case remove:
        result = M::remove(x, a.map);
        expected = a.expected;
        if (expected.erase(k) == 0) require(result == a.map, "remove did not return m itself");
        break;
      case update: {
        const auto stored = a.expected.find(k);
        const std::optional<int> now =
            stored == a.expected.end() ? std::nullopt : std::optional<int>(stored->second.value);
        std::vector<std::optional<int>> seen;
        result = M::update(
            x,
            [&](const std::optional<int>& current) {
              seen.push_back(current);
              return updated(s, current);
            },
            a.map);
        require(seen == std::vector{now}, "update did not call f once, with the value bound");
        expected = a.expected;
        if (const std::optional<int> next = updated(s, now)) {
          expected.insert_or_assign(k, binding{x, *next});
        } else if (expected.erase(k) == 0) {
          require(result == a.map, "update changing nothing did not return m itself");
        }
        break;
      }
      case union_:
        result = M::union_(a.map, b.map);
        expected = b.expected;
        expected.insert(a.expected.begin(), a.expected.end());  // b's binding stays
        if (!a.map) require(result == b.map, "union_ did not return its operand itself");
        if (!b.map) require(result == a.map, "union_ did not return its operand itself");
        break;
      case union_with:
      case inter_with: {
        std::vector<std::tuple<int, int, int>> calls, expected_calls;
        const auto f = [&](const keyed& key, int v1, int v2) {
          calls.emplace_back(key.key, v1, v2);
          return combined(s, key.key, v1, v2);
        };
        result =
            s.kind == union_with ? M::union_with(f, a.map, b.map) : M::inter_with(f, a.map, b.map);
        for (const auto& [key, from_b] : b.expected) {
          const auto from_a = a.expected.find(key);
          if (from_a == a.expected.end()) {
            if (s.kind == union_with) expected.emplace(key, from_b);
            continue;
          }
          const int v1 = from_a->second.value;
          expected_calls.emplace_back(key, v1, from_b.value);
          // The key kept is m2's, as union_ keeps m2's binding.
          if (const auto v = combined(s, key, v1, from_b.value))
            expected.emplace(key, binding{from_b.key, *v});
        }
        if (s.kind == union_with) {
          for (const auto& [key, from_a] : a.expected)
            if (!b.expected.contains(key)) expected.emplace(key, from_a);
        }
        require(calls == expected_calls,
                "f was not called once on each key bound in both, in increasing key order, with "
                "m1's value first");
        break;
      }
      case diff:
        result = M::diff(a.map, b.map);
        for (const auto& [key, from_a] : a.expected)
          if (!b.expected.contains(key)) expected.emplace(key, from_a);
        if (!b.map) require(result == a.map, "diff did not return m1 itself");
        break;
      case filter:
      case partition: {
        const auto p = predicate_of(s);
        std::vector<int> seen;
        const auto recorded = [&](const keyed& key, int v) {
          seen.push_back(key.key);
          return p(key, v);
        };
        model rest;
        for (const auto& [key, e] : a.expected)
          (p(e.key, e.value) ? expected : rest).emplace(key, e);
        if (s.kind == filter) {
          result = M::filter(recorded, a.map);
          if (rest.empty()) require(result == a.map, "filter keeping all did not return m itself");
        } else {
          auto [in, out] = M::partition(recorded, a.map);
          agrees(out, rest, "the second part of partition disagrees with the model");
          if (rest.empty()) require(in == a.map, "a partition keeping all did not return m itself");
          if (expected.empty()) {
            require(out == a.map, "a partition keeping none did not return m itself");
          }
          result = std::move(in);
        }
        require(seen == keys_of(a.expected), "p was not called once on each key, in order");
        break;
      }
      case map_values: {
        std::vector<int> seen;
        result = M::map_values(
            [&](const keyed& key, int v) {
              seen.push_back(key.key);
              return remapped(s, key.key, v);
            },
            a.map);
        for (const auto& [key, e] : a.expected)
          expected.emplace(key, binding{e.key, remapped(s, key, e.value)});
        require(seen == keys_of(a.expected),
                "map_values did not call f once on each key, in order");
        require(key_shape(result) == key_shape(a.map), "map_values changed the shape");
        break;
      }
      case listed: {
        const std::vector<binding> xs{{s.x, s.value},
                                      {{-s.x.key, s.x.tag + 1}, s.value + 1},
                                      {{s.x.key, s.x.tag + 2}, s.value + 2}};
        if (s.value % 2 == 0) {
          result = M::singleton(s.x, s.value);
          expected.emplace(s.x.key, xs[0]);
        } else {
          result = M::of({xs[0], xs[1], xs[2]});
          for (const binding& e : xs)
            expected.emplace(e.key.key, e);  // the first of equal keys stays
        }
        break;
      }
      case of_range: {
        std::vector<binding> xs;
        for (int key : s.keys) {
          xs.push_back({{key, s.x.tag}, static_cast<int>(xs.size())});
          expected.emplace(key, xs.back());  // the first of equal keys stays
        }
        if (s.value % 2 == 0) {
          result = M::of(xs);
        } else {  // the same as pairs, as from a std::map
          std::vector<std::pair<keyed, int>> pairs;
          for (const binding& e : xs)
            pairs.emplace_back(e.key, e.value);
          result = M::of(pairs);
        }
        break;
      }
      case of_sorted: {
        // Keys as drawn, mostly out of order; sorted, equal ones kept; or sorted and distinct.
        std::vector<int> keys = s.keys;
        if (s.value % 3 != 0) std::ranges::sort(keys);
        if (s.value % 3 == 2) keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        std::vector<binding> xs;
        for (int key : keys)
          xs.push_back({{key, s.x.tag}, static_cast<int>(xs.size())});
        const bool increasing =
            std::ranges::adjacent_find(keys, std::greater_equal<>()) == keys.end();
        try {
          result = M::of_sorted(xs);
          require(increasing, "of_sorted took keys out of order");
        } catch (const std::invalid_argument&) {
          require(!increasing, "of_sorted refused increasing keys");
          continue;
        }
        for (const binding& e : xs)
          expected.emplace(e.key.key, e);
        break;
      }
      case changes: {
        std::size_t asked = 0;  // calls of eq
        const auto same_parity = [](int v1, int v2) { return (v1 - v2) % 2 == 0; };
        const auto eq = [&](int v1, int v2) {
          ++asked;
          return same_parity(v1, v2);
        };
        const auto [removed, added, changed] = M::changes(eq, a.map, b.map);
        model gone, new_ones;
        for (const auto& [key, from_a] : a.expected)
          if (!b.expected.contains(key)) gone.emplace(key, from_a);
        std::size_t in_both = 0;
        for (const auto& [key, from_b] : b.expected) {
          const auto from_a = a.expected.find(key);
          if (from_a == a.expected.end()) {
            new_ones.emplace(key, from_b);
          } else {
            ++in_both;
            if (!same_parity(from_a->second.value, from_b.value)) expected.emplace(key, from_b);
          }
        }
        agrees(removed, gone, "changes removed other bindings");
        agrees(added, new_ones, "changes added other bindings");
        require(asked <= in_both, "eq was called more often than there are keys bound in both");
        if (a.map == b.map) require(asked == 0, "eq was called on a map and itself");
        result = changed;
        break;
      }
      case queries:
        check_queries<M>(a, b, s, require);
        if constexpr (sized) check_summaries<M>(a, s, require);
        continue;
      case op_count:
        require(false, "no such operation");
    }
    if (s.kind == add || s.kind == remove || s.kind == update) {
      require(test::new_nodes(result, {a.map}) <= 4u * (height(a.map) + 1u),
              "built more nodes than one path needs");
    }
    if (s.kind == union_ || s.kind == union_with || s.kind == inter_with || s.kind == diff) {
      require(shares_enough(result, a, b), "built more nodes than the work bound allows");
    }
    agrees(result, expected, "bindings differ from the model");
    versions.push_back({result, std::move(expected), key_shape(result)});
  }
  for (const version<map>& v : versions) {
    require(key_shape(v.map) == v.shape, "an earlier version changed shape");
    require(test::elements(v.map) == bindings_of(v.expected),
            "an earlier version changed bindings");
    if constexpr (sized) {
      require(test::summary_violation(v.map).empty(), "an earlier version changed its summaries");
      check_summaries<M>(v, steps.empty() ? step(0, 0, 0, {0, 0}, 0, {}) : steps.back(), require);
    }
  }
  std::vector<std::string> shapes;
  for (const version<map>& v : versions)
    shapes.push_back(v.shape);
  return shapes;
}

}  // namespace map_model_check
