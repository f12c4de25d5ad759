// Orderings, builders and the invariant checker shared by the tree tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tree.hpp"

namespace test {

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

struct int_order {
  using element = std::int64_t;
  static int compare(element a, element b) { return three_way(a, b); }
};

// Elements that carry a tag which the ordering ignores: two elements with the same key are equal
// for the set, and the tag tells which of them a result kept.
struct keyed {
  int key;
  int tag;
  friend bool operator==(const keyed&, const keyed&) = default;
};
inline std::ostream& operator<<(std::ostream& out, const keyed& e) {
  return out << e.key << '/' << e.tag;
}
struct key_order {
  using element = keyed;
  static int compare(const keyed& a, const keyed& b) { return three_way(a.key, b.key); }
};

// An ordering that records every comparison, in call order, as (first, second).
struct recorded_order {
  using element = int;
  static inline std::vector<std::pair<int, int>> calls;
  static int compare(int a, int b) {
    calls.emplace_back(a, b);
    return three_way(a, b);
  }
};

template <class E>
using tree = Tree::detail::tree<E>;

// The elements in order, read straight off the nodes.
template <class E>
void append_elements(const tree<E>& t, std::vector<E>& out) {
  if (!t) return;
  append_elements(t->left, out);
  out.push_back(t->value);
  append_elements(t->right, out);
}
template <class E>
std::vector<E> elements(const tree<E>& t) {
  std::vector<E> out;
  append_elements(t, out);
  return out;
}

template <class E>
void collect_nodes(const tree<E>& t, std::unordered_set<const void*>& out) {
  if (!t) return;
  out.insert(&*t);
  collect_nodes(t->left, out);
  collect_nodes(t->right, out);
}
template <class E>
std::unordered_set<const void*> nodes(const tree<E>& t) {
  std::unordered_set<const void*> out;
  collect_nodes(t, out);
  return out;
}

// How many nodes of result are in none of the inputs: what an operation had to build.
template <class E>
std::size_t new_nodes(const tree<E>& result, std::initializer_list<tree<E>> inputs) {
  std::unordered_set<const void*> old;
  for (const auto& input : inputs)
    collect_nodes(input, old);
  std::size_t count = 0;
  for (const void* n : nodes(result))
    count += old.count(n) == 0 ? 1 : 0;
  return count;
}

// A picture of a tree's shape, e.g. "((1)2(3))" for a node 2 with children 1 and 3.
template <class E>
void append_shape(const tree<E>& t, std::ostream& out) {
  if (!t) return;
  out << '(';
  append_shape(t->left, out);
  out << t->value;
  append_shape(t->right, out);
  out << ')';
}
template <class E>
std::string shape(const tree<E>& t) {
  std::ostringstream out;
  append_shape(t, out);
  return out.str();
}

enum class balance { checked, ignored };

// The first broken invariant found in t: order (an in-order walk meets strictly increasing
// values), stored heights (1 + the taller child), balance (children's heights differ by at most
// one). Empty when t has none.
template <Tree::ordering Ord>
std::string violation(const tree<typename Ord::element>& t, balance rule = balance::checked) {
  using E = typename Ord::element;
  std::string found;
  const E* previous = nullptr;
  auto walk = [&](auto& self, const tree<E>& n) -> int {
    if (!n || !found.empty()) return 0;
    const int hl = self(self, n->left);
    if (previous != nullptr && Ord::compare(*previous, n->value) >= 0 && found.empty()) {
      found = "order broken at a node of height " + std::to_string(n->height);
    }
    previous = &n->value;
    const int hr = self(self, n->right);
    if (!found.empty()) return 0;
    if (n->height != 1 + std::max(hl, hr)) {
      found = "stored height " + std::to_string(n->height) + " where the children give " +
              std::to_string(1 + std::max(hl, hr));
    } else if (rule == balance::checked && (hl - hr > 1 || hr - hl > 1)) {
      found = "children of heights " + std::to_string(hl) + " and " + std::to_string(hr);
    }
    return n->height;
  };
  walk(walk, t);
  return found;
}

template <Tree::ordering Ord>
::testing::AssertionResult is_avl(const tree<typename Ord::element>& t) {
  const std::string broken = violation<Ord>(t);
  if (broken.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << broken;
}

}  // namespace test
