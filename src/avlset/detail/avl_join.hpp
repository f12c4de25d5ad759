// The AVL half of the balancing: the two single rotations and the AVL join, which combines a left
// tree, a key and a right tree into one balanced tree, and the balanced build of a sorted
// sequence. This is the only code that knows about balance; nothing here compares elements.
#pragma once

#include <bit>
#include <cstddef>
#include <functional>
#include <iterator>
#include <utility>

#include <avlset/detail/execution.hpp>
#include <avlset/detail/node.hpp>

namespace Tree::detail {

// The code below runs on two kinds of tree: the immutable trees (node.hpp), where a key is an
// element and node builds a new node around it, and the trees a builder alone holds (in_place.hpp),
// where a key is a node taken off its subtrees and node links it back in place. T is the tree, K
// the key; take_apart, node and height are found with T. Every key taken apart is handed on once,
// so the keys are moved, which costs nothing for an element held by reference.

// (a, x, (b, y, c)) becomes ((a, x, b), y, c). Here and below, a tree taken by value is one the
// caller is done with, taken apart into what it owns (taken_apart, node.hpp).
template <class T>
T rotate_left(T t) {
  if (!t || !t->right) throw_failure("rotate_left");
  auto [a, x, right] = take_apart(std::move(t));
  auto [b, y, c] = take_apart(std::move(right));
  return node(node(std::move(a), std::move(x), std::move(b)), std::move(y), std::move(c));
}

// ((a, x, b), y, c) becomes (a, x, (b, y, c)).
template <class T>
T rotate_right(T t) {
  if (!t || !t->left) throw_failure("rotate_right");
  auto [left, y, c] = take_apart(std::move(t));
  auto [a, x, b] = take_apart(std::move(left));
  return node(std::move(a), std::move(x), node(std::move(b), std::move(y), std::move(c)));
}

// The join for a left tree more than one level taller than the right one: walks down the right
// spine of tl to the first subtree at most one level taller than tr, hangs tr there under k, and
// rebalances on the way back up.
template <class T, class K>
T join_avl_right(T tl, K&& k, T tr) {
  if (!tl) throw_failure("impossible");
  auto [l, k1, c] = take_apart(std::move(tl));
  if (height(c) <= height(tr) + 1) {
    T t1 = node(std::move(c), std::forward<K>(k), std::move(tr));
    if (height(t1) <= height(l) + 1) return node(std::move(l), std::move(k1), std::move(t1));
    return rotate_left(node(std::move(l), std::move(k1), rotate_right(std::move(t1))));
  }
  T t1 = join_avl_right(std::move(c), std::forward<K>(k), std::move(tr));
  const bool balanced = height(t1) <= height(l) + 1;
  T t2 = node(std::move(l), std::move(k1), std::move(t1));
  if (balanced) return t2;
  return rotate_left(std::move(t2));
}

// The mirror image of join_avl_right, walking down the left spine of tr.
template <class T, class K>
T join_avl_left(T tl, K&& k, T tr) {
  if (!tr) throw_failure("impossible");
  auto [c, k1, r] = take_apart(std::move(tr));
  if (height(c) <= height(tl) + 1) {
    T t1 = node(std::move(tl), std::forward<K>(k), std::move(c));
    if (height(t1) <= height(r) + 1) return node(std::move(t1), std::move(k1), std::move(r));
    return rotate_right(node(rotate_left(std::move(t1)), std::move(k1), std::move(r)));
  }
  T t1 = join_avl_left(std::move(tl), std::forward<K>(k), std::move(c));
  const bool balanced = height(t1) <= height(r) + 1;
  T t2 = node(std::move(t1), std::move(k1), std::move(r));
  if (balanced) return t2;
  return rotate_right(std::move(t2));
}

// The AVL join of two balanced trees around k: a balanced tree of the elements of tl, then k,
// then those of tr, as tall as the taller input or one more. A function object rather than a
// function template, so that it can be handed to the generic algorithms and inlined there.
struct join_avl_fn {
  // Always inlined: where the heights differ by at most one, the join is one new node, and a call
  // would cost about as much as the node.
  template <class T, class K>
  [[gnu::always_inline]] T operator()(T tl, K&& k, T tr) const {
    if (height(tl) > height(tr) + 1) {
      return join_avl_right(std::move(tl), std::forward<K>(k), std::move(tr));
    }
    if (height(tr) > height(tl) + 1) {
      return join_avl_left(std::move(tl), std::forward<K>(k), std::move(tr));
    }
    return node(std::move(tl), std::forward<K>(k), std::move(tr));
  }
};
inline constexpr join_avl_fn join_avl{};

// The tree of the count elements that project reads from first on: the middle one at the root and
// each half the same way below it, the halves run by Execution (execution.hpp). Its height is
// bit_width(count), since the larger half holds count / 2 elements: known before the halves are
// built, and never read back from them. Half the nodes are leaves, which return before the work of
// an inner node.
template <class E, class M, class S = no_summary, class Execution = sequential,
          std::random_access_iterator It, class Project>
tree<E, M, S> build_balanced_of(It first, std::iter_difference_t<It> count,
                                const Project& project) {
  if (count <= 1) {
    return count == 0
               ? tree<E, M, S>()
               : node_of_height(1, tree<E, M, S>(), std::invoke(project, *first), tree<E, M, S>());
  }
  const auto below = count / 2, above = count - below - 1;
  const int height = static_cast<int>(std::bit_width(static_cast<std::size_t>(count)));
  auto [left, right] = Execution::both(
      height, [&] { return build_balanced_of<E, M, S, Execution>(first, below, project); },
      [&] { return build_balanced_of<E, M, S, Execution>(first + below + 1, above, project); });
  return node_of_height(height, std::move(left), std::invoke(project, first[below]),
                        std::move(right));
}

// The tree of the elements of [first, last), as project reads them, given in increasing order,
// built without a join, so that the heights of any two sibling subtrees differ by at most one.
// O(k) for k elements, k allocations, recursion depth log2 k.
template <class E, class M, class S = no_summary, class Execution = sequential,
          std::random_access_iterator It, class Project = std::identity>
tree<E, M, S> build_balanced(It first, It last, const Project& project = {}) {
  return build_balanced_of<E, M, S, Execution>(first, last - first, project);
}

}  // namespace Tree::detail
