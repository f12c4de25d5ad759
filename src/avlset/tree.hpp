// Persistent ordered sets: immutable AVL trees that share nodes freely.
//
// Every set operation is built on one primitive, the join of a left tree, a key and a right tree
// whose elements are all smaller, respectively greater, than the key. The code has three layers,
// one header each, and each calls only the ones below it:
//   1. nodes and the AVL join, the only layer that knows about balance (detail/node.hpp,
//      detail/avl_join.hpp);
//   2. the join-based algorithms: split, merge, insertion, removal, union, intersection and
//      difference, generic over the join they are given (detail/join_algorithms.hpp);
//   3. the set module Make<Ord, Memory>, which hands the AVL join to the generic algorithms
//      (this header).
// Layers 1 and 2 live in Tree::detail: they are internals, reachable by tests. How nodes are
// allocated and counted is the memory policy's business (memory.hpp).
//
// Sets never change once built, so every operation leaves its arguments intact and shares with
// them every subtree it does not walk into.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include <avlset/detail/avl_join.hpp>
#include <avlset/detail/join_algorithms.hpp>
#include <avlset/detail/node.hpp>
#include <avlset/failure.hpp>
#include <avlset/memory.hpp>
#include <avlset/ordering.hpp>

namespace Tree {

// The persistent ordered sets of Ord's elements, balanced by the AVL join, their nodes allocated
// and counted as Memory says (memory.hpp: by default, sets that may be shared between threads).
// Below, n is the size of the set argument (n1, n2 those of s1, s2, with m = min(n1, n2) and
// N = max(n1, n2)); every operation is persistent and shares with its arguments every subtree it
// does not walk into.
template <ordering Ord, memory_policy Memory = sharable_memory>
struct Make {
  using element = typename Ord::element;
  using tree = detail::tree<element, Memory>;
  using tree_node = typename tree::node_type;

 private:
  using algorithms = detail::join_algorithms<Ord, Memory>;

 public:
  // The empty set.
  static inline const tree empty{};

  // O(1), no allocation.
  static bool is_empty(const tree& s) noexcept { return !s; }

  // The set of x alone, a single node of height 1. O(1); allocates one node.
  static tree singleton(const element& x) { return add(x, empty); }

  // The set of the listed elements; of equal ones, the first listed stays. O(k log k) for k
  // elements; allocates O(k log k) nodes, of which k stay.
  static tree of(std::initializer_list<element> xs) {
    tree s = empty;
    for (const element& x : xs)
      s = add(x, s);
    return s;
  }

  // Whether s holds an element equal to x. O(log n) comparisons, no recursion, no allocation.
  static bool mem(const element& x, const tree& s) {
    for (const tree* t = &s; *t;) {
      auto [l, v, r] = detail::take_apart_for_search(*t);
      const int c = detail::sign_of(Ord::compare(x, v));
      if (c == 0) return true;
      t = c < 0 ? &l : &r;
    }
    return false;
  }

  // s with x. When s already holds an element equal to x, that element stays and s itself is
  // returned. O(log n); allocates O(log n) nodes, which are dropped again when x is present.
  static tree add(const element& x, const tree& s) {
    return algorithms::add_gen(detail::join_avl, x, s);
  }

  // s without its element equal to x; s itself when there is none. O(log n); allocates
  // O(log n) nodes, which are dropped again when x is absent.
  static tree remove(const element& x, const tree& s) {
    return algorithms::remove_gen(detail::join_avl, x, s);
  }

  // The elements of s1 and of s2; where both hold equal elements, s2's is kept. An empty operand
  // gives the other one itself. O(m log(N/m + 1)) time and allocated nodes.
  static tree union_(const tree& s1, const tree& s2) {
    return algorithms::union_gen(detail::join_avl, s1, s2);
  }

  // The elements present in both; where both hold equal elements, s2's is kept.
  // O(m log(N/m + 1)) time and allocated nodes.
  static tree inter(const tree& s1, const tree& s2) {
    return algorithms::inter_gen(detail::join_avl, s1, s2);
  }

  // The elements of s1 that are not in s2. An empty s2 gives s1 itself.
  // O(m log(N/m + 1)) time and allocated nodes.
  static tree diff(const tree& s1, const tree& s2) {
    return algorithms::diff_gen(detail::join_avl, s1, s2);
  }

  // Whether every element of s1 is in s2. Builds the whole difference, with no early exit:
  // the cost and allocation of diff.
  static bool subset(const tree& s1, const tree& s2) { return is_empty(diff(s1, s2)); }

  // f(x_n, ... f(x_2, f(x_1, acc))) over the elements in increasing order; acc itself for the
  // empty set. O(n) calls of f, recursion depth O(log n), no allocation of its own. s is taken
  // by value so that the walk holds its own reference, even if f drops the caller's last one.
  template <class F, class Acc>
  requires std::is_invocable_r_v<Acc, F&, const element&, Acc>
  static Acc fold(F f, tree s, Acc acc) { return fold_from(f, s, std::move(acc)); }

  // Calls f on each element in increasing order. O(n) calls of f, recursion depth O(log n), no
  // allocation of its own. s is taken by value, as in fold.
  template <class F>
  requires std::is_invocable_v<F&, const element&>
  static void iter(F f, tree s) { iter_from(f, s); }

  // The text form of a set, not written yet: always fails with "todo Q 1.3".
  static std::string to_string(const tree& /*s*/) { throw Failure("todo Q 1.3"); }

 private:
  // In-order walks that recurse into left subtrees only and loop along right ones.
  template <class F, class Acc>
  static Acc fold_from(F& f, const tree& s, Acc acc) {
    for (const tree* t = &s; *t; t = &(*t)->right) {
      acc = fold_from(f, (*t)->left, std::move(acc));
      acc = f((*t)->value, std::move(acc));
    }
    return acc;
  }

  template <class F>
  static void iter_from(F& f, const tree& s) {
    for (const tree* t = &s; *t; t = &(*t)->right) {
      iter_from(f, (*t)->left);
      f((*t)->value);
    }
  }
};

}  // namespace Tree
