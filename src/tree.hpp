// Persistent ordered sets: immutable AVL trees that share nodes freely.
//
// Every set operation is built on one primitive, the join of a left tree, a key and a right tree
// whose elements are all smaller, respectively greater, than the key. The code has three layers,
// and each calls only the ones below it:
//   1. nodes and the AVL join (the only layer that knows about balance);
//   2. the join-based algorithms: split, merge, insertion, removal, union, intersection and
//      difference, generic over the join they are given;
//   3. the set module Make<Ord>, which hands the AVL join to the generic algorithms.
// Layers 1 and 2 live in Tree::detail: they are internals, reachable by tests.
//
// Sets never change once built, so every operation leaves its arguments intact and shares with
// them every subtree it does not walk into. Sets may be shared between threads: reference counts
// are atomic, and a node goes back to the thread that built it (see node_ref.hpp).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "node_ref.hpp"

namespace Tree {

// An element ordering: the element type and a three-way comparison whose sign alone matters
// (negative: a < b, zero: equal, positive: a > b). It must be a total order that never changes.
template <class Ord>
concept ordering = std::copy_constructible<typename Ord::element> &&
    requires(const typename Ord::element& a, const typename Ord::element& b) {
  { Ord::compare(a, b) } -> std::convertible_to<int>;
};

namespace detail {

// ---------------------------------------------------------------------------------------------
// Layer 1: nodes and the AVL join. Nothing here compares elements.

template <class E>
struct tree_node;
template <class E>
class tree_iterator;

// A set value: the empty tree, or a reference to one immutable node. Copying it copies the
// reference, never the tree. It is a forward range over its elements in increasing order.
template <class E>
class tree {
 public:
  using value_type = E;
  using const_iterator = tree_iterator<E>;
  using iterator = const_iterator;

  constexpr tree() noexcept = default;
  explicit tree(node_ref<tree_node<E>> root) noexcept : root_(std::move(root)) {}

  explicit operator bool() const noexcept { return root_.get() != nullptr; }
  const tree_node<E>& operator*() const noexcept { return *root_.get(); }
  const tree_node<E>* operator->() const noexcept { return root_.get(); }

  // Identity, not contents: the same node, or both empty.
  friend bool operator==(const tree& a, const tree& b) noexcept {
    return a.root_.get() == b.root_.get();
  }

  // The smallest element. O(log n); allocates the iterator's path of O(log n) pointers.
  const_iterator begin() const { return const_iterator(*this); }
  // Past the largest element. O(1), no allocation.
  const_iterator end() const noexcept { return const_iterator(); }

 private:
  node_ref<tree_node<E>> root_;
};

// The fields, in this order, of an immutable node.
template <class E>
struct tree_node : ref_counted {
  tree_node(int height, tree<E> left, const E& value, tree<E> right)
      : height(height), left(std::move(left)), value(value), right(std::move(right)) {}

  const int height;  // nodes on the longest downward path from here, this one included
  const tree<E> left;
  const E value;
  const tree<E> right;
};

// A hint that t's node will be read soon, so that its cache miss overlaps other work.
template <class E>
void prefetch(const tree<E>& t) noexcept {
  if (t) __builtin_prefetch(&*t);
}

// Starts fetching the children of t, whose node was just read. A walk down a large tree is a
// chain of cache misses, one per level; fetching ahead takes links off the chain.
template <class E>
void prefetch_children(const tree<E>& t) noexcept {
  if (t) {
    prefetch(t->left);
    prefetch(t->right);
  }
}

// Starts fetching the nodes depth levels below t, reading the levels in between: worth it when
// those have been fetched already.
template <class E>
void prefetch_level(const tree<E>& t, int depth) noexcept {
  if (!t) return;
  if (depth == 0) {
    prefetch(t);
  } else {
    prefetch_level(t->left, depth - 1);
    prefetch_level(t->right, depth - 1);
  }
}

// A non-empty tree seen as its triple (left, value, right), as the algorithms take it apart.
// Whoever takes a node apart goes on to read its children, if only for their heights: asking
// for both at once lets their cache misses overlap the work in between.
template <class E>
auto triple(const tree<E>& t) noexcept {
  prefetch_children(t);
  return std::tie(t->left, t->value, t->right);
}

// Stored, never recomputed: 0 for the empty tree.
template <class E>
int height(const tree<E>& t) noexcept {
  return t ? t->height : 0;
}

// An in-order walk that reads the nodes and never touches their counts: the tree it walks must
// outlive it, as a container must outlive its iterators. It holds the path from the root to the
// current node, less the nodes whose right subtree it is in.
template <class E>
class tree_iterator {
 public:
  using value_type = E;
  using difference_type = std::ptrdiff_t;
  using reference = const E&;
  using pointer = const E*;
  using iterator_category = std::forward_iterator_tag;

  tree_iterator() = default;  // the end of every walk
  explicit tree_iterator(const tree<E>& t) {
    path_.reserve(static_cast<std::size_t>(height(t)));
    descend_left(t);
  }

  reference operator*() const noexcept { return path_.back()->value; }
  pointer operator->() const noexcept { return &path_.back()->value; }

  tree_iterator& operator++() {
    const tree_node<E>* done = path_.back();
    path_.pop_back();
    descend_left(done->right);
    return *this;
  }
  tree_iterator operator++(int) {
    tree_iterator before = *this;
    ++*this;
    return before;
  }

  friend bool operator==(const tree_iterator& a, const tree_iterator& b) noexcept {
    return a.current() == b.current();
  }

 private:
  void descend_left(const tree<E>& t) {
    for (const tree<E>* n = &t; *n; n = &(*n)->left)
      path_.push_back(&**n);
  }
  const tree_node<E>* current() const noexcept { return path_.empty() ? nullptr : path_.back(); }

  std::vector<const tree_node<E>*> path_;
};

// A new node over l and r, which it neither balances nor checks for order. Always inlined: every
// join ends here, and a call costs about as much as the node itself.
template <class E>
[[gnu::always_inline]] inline tree<E> node(tree<E> l, const std::type_identity_t<E>& v, tree<E> r) {
  const int h = 1 + std::max(height(l), height(r));
  return tree<E>(node_ref<tree_node<E>>::make(h, std::move(l), v, std::move(r)));
}

// (a, x, (b, y, c)) becomes ((a, x, b), y, c).
template <class E>
tree<E> rotate_left(const tree<E>& t) {
  if (!t || !t->right) throw Failure("rotate_left");
  auto [a, x, right] = triple(t);
  auto [b, y, c] = triple(right);
  return node(node(a, x, b), y, c);
}

// ((a, x, b), y, c) becomes (a, x, (b, y, c)).
template <class E>
tree<E> rotate_right(const tree<E>& t) {
  if (!t || !t->left) throw Failure("rotate_right");
  auto [left, y, c] = triple(t);
  auto [a, x, b] = triple(left);
  return node(a, x, node(b, y, c));
}

// The join for a left tree more than one level taller than the right one: walks down the right
// spine of tl to the first subtree at most one level taller than tr, hangs tr there under k, and
// rebalances on the way back up.
template <class E>
tree<E> join_avl_right(const tree<E>& tl, const std::type_identity_t<E>& k, tree<E> tr) {
  if (!tl) throw Failure("impossible");
  auto [l, k1, c] = triple(tl);
  if (height(c) <= height(tr) + 1) {
    tree<E> t1 = node(c, k, std::move(tr));
    if (height(t1) <= height(l) + 1) return node(l, k1, std::move(t1));
    return rotate_left(node(l, k1, rotate_right(t1)));
  }
  tree<E> t1 = join_avl_right(c, k, std::move(tr));
  const bool balanced = height(t1) <= height(l) + 1;
  tree<E> t2 = node(l, k1, std::move(t1));
  return balanced ? t2 : rotate_left(t2);
}

// The mirror image of join_avl_right, walking down the left spine of tr.
template <class E>
tree<E> join_avl_left(tree<E> tl, const std::type_identity_t<E>& k, const tree<E>& tr) {
  if (!tr) throw Failure("impossible");
  auto [c, k1, r] = triple(tr);
  if (height(c) <= height(tl) + 1) {
    tree<E> t1 = node(std::move(tl), k, c);
    if (height(t1) <= height(r) + 1) return node(std::move(t1), k1, r);
    return rotate_right(node(rotate_left(t1), k1, r));
  }
  tree<E> t1 = join_avl_left(std::move(tl), k, c);
  const bool balanced = height(t1) <= height(r) + 1;
  tree<E> t2 = node(std::move(t1), k1, r);
  return balanced ? t2 : rotate_right(t2);
}

// The AVL join of two balanced trees around k: a balanced tree of the elements of tl, then k,
// then those of tr, as tall as the taller input or one more. A function object rather than a
// function template, so that it can be handed to the generic algorithms and inlined there.
struct join_avl_fn {
  template <class E>
  tree<E> operator()(tree<E> tl, const std::type_identity_t<E>& k, tree<E> tr) const {
    if (height(tl) > height(tr) + 1) return join_avl_right(tl, k, std::move(tr));
    if (height(tr) > height(tl) + 1) return join_avl_left(std::move(tl), k, tr);
    return node(std::move(tl), k, std::move(tr));
  }
};
inline constexpr join_avl_fn join_avl{};

// ---------------------------------------------------------------------------------------------
// Layer 2: the join-based algorithms. They know nothing of balance: every tree they build comes
// out of the join they are handed, and only split compares elements.

// A join: (left tree, key, right tree) to the tree of their elements in order, given that every
// element of the left tree is smaller than the key and every element of the right one greater.
template <class Join, class E>
concept join_for = requires(const Join& join, tree<E> l, const E& k, tree<E> r) {
  { join(std::move(l), k, std::move(r)) } -> std::same_as<tree<E>>;
};

template <ordering Ord>
struct join_algorithms {
  using element = typename Ord::element;
  using tree = detail::tree<element>;

  struct split_result {
    tree left;   // the elements smaller than the key
    bool found;  // whether an element equal to the key was present; it is in neither tree
    tree right;  // the elements greater than the key
  };

  struct max_removed {
    tree rest;
    element max;
  };

  // Cuts t at x along one downward path, rejoining what it cuts off on either side.
  //
  // Here and below, a tree taken by value is one the caller is done with: moved in, its nodes
  // that nothing else shares are freed as soon as the call returns, and the next allocations
  // reuse their blocks while they are still in the cache.
  template <join_for<element> Join>
  static split_result split(const Join& join, tree t, const element& x) {
    if (!t) return {tree(), false, tree()};
    auto [l, v, r] = triple(t);
    const int c = Ord::compare(x, v);
    if (c == 0) return {l, true, r};
    // The side cut off whole goes into a join, and the caller's next splits go down into it:
    // its children are fetched while the path goes on, its grandchildren once they are in.
    if (c < 0) {
      prefetch_children(r);
      auto [ll, found, lr] = split(join, l, x);
      prefetch_level(r, 2);
      return {std::move(ll), found, join(std::move(lr), v, r)};
    }
    prefetch_children(l);
    auto [rl, found, rr] = split(join, r, x);
    prefetch_level(l, 2);
    return {join(l, v, std::move(rl)), found, std::move(rr)};
  }

  template <join_for<element> Join>
  static max_removed remove_max_elt(const Join& join, tree t) {
    if (!t) throw Failure("arbre vide");
    auto [l, v, r] = triple(t);
    if (!r) return {l, v};
    auto [rest, max] = remove_max_elt(join, r);
    return {join(l, v, std::move(rest)), std::move(max)};
  }

  // Concatenation: every element of tl is smaller than every element of tr.
  template <join_for<element> Join>
  static tree merge(const Join& join, tree tl, tree tr) {
    if (!tl) return tr;
    auto [rest, max] = remove_max_elt(join, std::move(tl));
    return join(std::move(rest), max, std::move(tr));
  }

  // An element already present stays, and t itself is returned.
  template <join_for<element> Join>
  static tree add_gen(const Join& join, const element& x, tree t) {
    auto [l, found, r] = split(join, t, x);
    if (found) return t;
    return join(std::move(l), x, std::move(r));
  }

  template <join_for<element> Join>
  static tree remove_gen(const Join& join, const element& x, tree t) {
    auto [l, found, r] = split(join, t, x);
    if (found) return merge(join, std::move(l), std::move(r));
    return t;
  }

  // Divides t1 by the root elements of t2, so that where both hold equal elements, t2's is kept.
  template <join_for<element> Join>
  static tree union_gen(const Join& join, tree t1, tree t2) {
    if (!t1) return t2;
    if (!t2) return t1;
    auto [l2, k2, r2] = triple(t2);
    prefetch_level(t2, 3);  // every level of t2 fetches the one three below it
    auto [l1, found, r1] = split(join, std::move(t1), k2);
    tree tl = union_gen(join, std::move(l1), l2);
    tree tr = union_gen(join, std::move(r1), r2);
    return join(std::move(tl), k2, std::move(tr));
  }

  // Where both hold equal elements, t2's is kept.
  template <join_for<element> Join>
  static tree inter_gen(const Join& join, tree t1, const tree& t2) {
    if (!t1 || !t2) return tree();
    auto [l2, k2, r2] = triple(t2);
    prefetch_level(t2, 3);  // every level of t2 fetches the one three below it
    auto [l1, found, r1] = split(join, std::move(t1), k2);
    tree tl = inter_gen(join, std::move(l1), l2);
    tree tr = inter_gen(join, std::move(r1), r2);
    if (found) return join(std::move(tl), k2, std::move(tr));
    return merge(join, std::move(tl), std::move(tr));
  }

  template <join_for<element> Join>
  static tree diff_gen(const Join& join, tree t1, const tree& t2) {
    if (!t1) return tree();
    if (!t2) return t1;
    auto [l2, k2, r2] = triple(t2);
    prefetch_level(t2, 3);  // every level of t2 fetches the one three below it
    auto [l1, found, r1] = split(join, std::move(t1), k2);
    tree tl = diff_gen(join, std::move(l1), l2);
    tree tr = diff_gen(join, std::move(r1), r2);
    return merge(join, std::move(tl), std::move(tr));
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Layer 3: the set module.

// The persistent ordered sets of Ord's elements, balanced by the AVL join. Below, n is the size
// of the set argument (n1, n2 those of s1, s2, with m = min(n1, n2) and N = max(n1, n2)); every
// operation is persistent and shares with its arguments every subtree it does not walk into.
template <ordering Ord>
struct Make {
  using element = typename Ord::element;
  using tree = detail::tree<element>;
  using tree_node = detail::tree_node<element>;

 private:
  using algorithms = detail::join_algorithms<Ord>;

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
      auto [l, v, r] = detail::triple(*t);
      const int c = Ord::compare(x, v);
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
