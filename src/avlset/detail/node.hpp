// The bottom of the sets: the immutable node, the handle that is a set value, the in-order
// iterator, and the three things every layer above does with a node: build one, read its height
// and take it apart. Nothing here compares elements.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <avlset/memory.hpp>

namespace Tree::detail {

template <class E, class Memory>
struct tree_node;
template <class E, class Memory>
class tree_iterator;

// A set value: the empty tree, or a reference to one immutable node. Copying it copies the
// reference, never the tree. It is a forward range over its elements in increasing order.
template <class E, class Memory = sharable_memory>
class tree {
 public:
  using value_type = E;
  using memory = Memory;
  using node_type = tree_node<E, Memory>;
  using const_iterator = tree_iterator<E, Memory>;
  using iterator = const_iterator;

  constexpr tree() noexcept = default;
  explicit tree(node_ref<node_type, Memory> root) noexcept : root_(std::move(root)) {}

  explicit operator bool() const noexcept { return root_.get() != nullptr; }
  const node_type& operator*() const noexcept { return *root_.get(); }
  const node_type* operator->() const noexcept { return root_.get(); }

  // Identity, not contents: the same node, or both empty.
  friend bool operator==(const tree& a, const tree& b) noexcept {
    return a.root_.get() == b.root_.get();
  }

  // The smallest element. O(log n); allocates the iterator's path of O(log n) pointers.
  const_iterator begin() const { return const_iterator(*this); }
  // Past the largest element. O(1), no allocation.
  const_iterator end() const noexcept { return const_iterator(); }

 private:
  node_ref<node_type, Memory> root_;
};

// The fields, in this order, of an immutable node, after the count of references to it.
template <class E, class Memory>
struct tree_node : Memory::count {
  tree_node(int height, tree<E, Memory> left, const E& value, tree<E, Memory> right)
      : height(height), left(std::move(left)), value(value), right(std::move(right)) {}

  // An element with a destructor of its own may hold sets, whose destruction would nest inside
  // this node's.
  static constexpr bool destruction_may_nest = !std::is_trivially_destructible_v<E>;

  const int height;  // nodes on the longest downward path from here, this one included
  const tree<E, Memory> left;
  const E value;
  const tree<E, Memory> right;
};

// Stored, never recomputed: 0 for the empty tree.
template <class E, class M>
int height(const tree<E, M>& t) noexcept {
  return t ? t->height : 0;
}

// A new node over l and r, which it neither balances nor checks for order. Always inlined: every
// join ends here, and a call costs about as much as the node itself.
template <class E, class M>
[[gnu::always_inline]] inline tree<E, M> node(tree<E, M> l, const std::type_identity_t<E>& v,
                                              tree<E, M> r) {
  const int h = 1 + std::max(height(l), height(r));
  return tree<E, M>(node_ref<tree_node<E, M>, M>::make(h, std::move(l), v, std::move(r)));
}

// Starts fetching the nodes `levels` levels below t, reading the levels in between, which the
// walk that got here has fetched already.
template <class E, class M>
void fetch_below(const tree<E, M>& t, int levels) noexcept {
  if (!t) return;
  if (levels == 0) {
    __builtin_prefetch(&*t);
  } else {
    fetch_below(t->left, levels - 1);
    fetch_below(t->right, levels - 1);
  }
}

// A non-empty tree as the triple (left, value, right) that the algorithms take it apart into.
//
// This is also the one place that reads ahead. Every walk in the layers above is a walk down
// through nodes taken apart here, and a walk down a large tree is a chain of cache misses, one
// per level. Whoever takes a node apart goes on into its subtrees: down the path it follows and,
// in union, intersection and difference, down both sides of the second set and the sides that
// split cuts off from the first. Asking now for the four nodes two levels below lets the misses
// of two levels overlap the work in between. Of one, two and three levels ahead, two measured
// fastest on union, intersection, difference and insertion in sets far larger than the cache.
template <class E, class M>
auto take_apart(const tree<E, M>& t) noexcept {
  fetch_below(t, 2);
  return std::tie(t->left, t->value, t->right);
}

// The same for a search, which follows one path and never comes back to the side it leaves:
// there, the grandchildren cost more memory traffic than they save, and asking for both children
// measured fastest: on 10^6 elements, a search took 0.81 of its time with two levels ahead and
// 0.79 of its time with no hint.
template <class E, class M>
auto take_apart_for_search(const tree<E, M>& t) noexcept {
  fetch_below(t, 1);
  return std::tie(t->left, t->value, t->right);
}

// An in-order walk that reads the nodes and never touches their counts: the tree it walks must
// outlive it, as a container must outlive its iterators. It holds the path from the root to the
// current node, less the nodes whose right subtree it is in.
template <class E, class M>
class tree_iterator {
  using node_type = tree_node<E, M>;

 public:
  using value_type = E;
  using difference_type = std::ptrdiff_t;
  using reference = const E&;
  using pointer = const E*;
  using iterator_category = std::forward_iterator_tag;

  tree_iterator() = default;  // the end of every walk
  explicit tree_iterator(const tree<E, M>& t) {
    path_.reserve(static_cast<std::size_t>(height(t)));
    descend_left(t);
  }

  reference operator*() const noexcept { return path_.back()->value; }
  pointer operator->() const noexcept { return &path_.back()->value; }

  tree_iterator& operator++() {
    const node_type* done = path_.back();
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
  void descend_left(const tree<E, M>& t) {
    for (const tree<E, M>* n = &t; *n; n = &(*n)->left)
      path_.push_back(&**n);
  }
  const node_type* current() const noexcept { return path_.empty() ? nullptr : path_.back(); }

  std::vector<const node_type*> path_;
};

}  // namespace Tree::detail
