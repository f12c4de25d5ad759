// The compact trees: binary AVL nodes at the top, sorted leaves at the bottom
// (compact_storage.hpp), and the handle that is a set value. Nothing here compares elements.
//
// The algorithms above see a compact tree as the AVL tree it stands for: a leaf of n elements of
// height h is an AVL tree of those elements of height h, never built. Taking a leaf apart gives
// its middle element and two slices of it, which are trees of the same kind: a run of the
// leaf's elements with a height of its own. So a walk down a tree goes on down into its leaves
// without allocating, and joining two neighbouring slices of one leaf around the element between
// them gives their slice of it back, without copying (compact_join.hpp). Only a slice that a node
// would hold, or that leaves an operation, is copied into a leaf of its own.
//
// Which heights a slice may have: every height at which some AVL tree holds its n elements, from
// bit_width(n) up to the tallest, whose smallest trees are the Fibonacci ones.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>

#include <avlset/detail/compact_storage.hpp>
#include <avlset/detail/node.hpp>

namespace Tree::detail {

// The fewest elements of an AVL tree of height h: 0, 1, 2, 4, 7, 12, ...
inline constexpr std::array<std::size_t, 64> fewest_of_height = [] {
  std::array<std::size_t, 64> f{};
  f[1] = 1;
  for (std::size_t h = 2; h < f.size(); ++h)
    f[h] = f[h - 1] + f[h - 2] + 1;
  return f;
}();
constexpr std::size_t most_of_height(int h) noexcept { return (std::size_t{1} << h) - 1; }
constexpr bool fits_height(std::size_t n, int h) noexcept {
  return h >= 0 && h < 64 && fewest_of_height[static_cast<std::size_t>(h)] <= n &&
         n <= most_of_height(h);
}

// How an AVL tree of n > 0 elements and height h is seen taken apart: how many elements, at what
// height, on either side of the one at its root. The halves are as even as the heights let them
// be, the left one the larger, as in build_balanced; so a slice at its lowest height is taken
// apart as the balanced tree of its elements.
struct root_shape {
  std::size_t left;
  int left_height;
  std::size_t right;
  int right_height;
};
constexpr root_shape shape_of(std::size_t n, int h) noexcept {
  const std::size_t rest = n - 1, even = n / 2;
  root_shape best{};
  std::size_t best_distance = SIZE_MAX;
  const int options[3][2] = {{h - 1, h - 1}, {h - 1, h - 2}, {h - 2, h - 1}};
  for (const auto& [lh, rh] : options) {
    if (lh < 0 || rh < 0) continue;
    const std::size_t l_min = fewest_of_height[static_cast<std::size_t>(lh)];
    const std::size_t r_min = fewest_of_height[static_cast<std::size_t>(rh)];
    const std::size_t l_max = most_of_height(lh), r_max = most_of_height(rh);
    if (l_min + r_min > rest || l_max + r_max < rest) continue;
    const std::size_t lo = std::max(l_min, rest > r_max ? rest - r_max : 0);
    const std::size_t hi = std::min(l_max, rest - r_min);
    if (lo > hi) continue;
    const std::size_t left = std::clamp(even, lo, hi);
    const std::size_t distance = left > even ? left - even : even - left;
    if (distance < best_distance) {
      best = {left, lh, rest - left, rh};
      best_distance = distance;
    }
  }
  return best;
}

template <class E, class M, std::size_t Capacity>
class compact_iterator;
template <class E, class M, std::size_t Capacity>
class compact_taken_apart;

// A set value: the empty tree, a node, or a slice of a leaf. Copying it copies a reference,
// never the tree. It is a bidirectional range over its elements in increasing order.
//
// A slice knows its leaf, where in it it starts, how many elements it holds and at what height.
// An empty slice may still name its leaf and its place there, so that joining it beside its
// neighbours is seen to give their slice back. Sets that the modules hand out hold no partial
// slices: only whole leaves, nodes, or nothing.
template <class E, class M, std::size_t Capacity>
class compact_tree {
 public:
  using value_type = E;
  using memory = M;
  using link = compact_link<E, M, Capacity>;
  using node_type = compact_node<E, M, Capacity>;
  using leaf_type = leaf_block<E, M, Capacity>;
  using const_iterator = compact_iterator<E, M, Capacity>;
  using iterator = const_iterator;
  static constexpr std::size_t capacity = Capacity;

  constexpr compact_tree() noexcept = default;
  compact_tree(const compact_tree&) noexcept = default;
  // Leaves other empty, as a moved-from set is.
  compact_tree(compact_tree&& other) noexcept
      : root_(std::move(other.root_)),
        first_(std::exchange(other.first_, 0)),
        count_(std::exchange(other.count_, 0)),
        height_(std::exchange(other.height_, 0)) {}
  // The tree replaced ends only once this one is whole, so that its elements' destructors, should
  // they read this tree, see the new one.
  compact_tree& operator=(compact_tree other) noexcept {
    std::swap(root_, other.root_);
    std::swap(first_, other.first_);
    std::swap(count_, other.count_);
    std::swap(height_, other.height_);
    return *this;
  }

  // The tree a node's link stands for, at the height the node keeps for it.
  static compact_tree of_link(link l, int height) noexcept {
    if (!l) return compact_tree();
    const std::uint16_t size = l.is_leaf() ? l.as_leaf()->size : 0;
    return compact_tree(std::move(l), 0, size, height);
  }
  // The slice of count elements of the leaf that l links to, from first on, at height h.
  static compact_tree slice(link l, std::size_t first, std::size_t count, int h) noexcept {
    return compact_tree(std::move(l), static_cast<std::uint32_t>(first),
                        static_cast<std::uint16_t>(count), h);
  }

  explicit operator bool() const noexcept { return is_node() || count_ != 0; }
  bool is_node() const noexcept { return root_ && !root_.is_leaf(); }
  bool is_slice() const noexcept { return root_ && root_.is_leaf(); }
  // A slice of its whole leaf.
  bool is_whole_leaf() const noexcept {
    return is_slice() && first_ == 0 && count_ == root_.as_leaf()->size;
  }

  int height() const noexcept { return height_; }
  // O(1), no allocation.
  std::size_t size() const noexcept { return is_node() ? root_.as_node()->size : count_; }

  const node_type& node() const noexcept { return *root_.as_node(); }
  const link& root_link() const noexcept { return root_; }
  // A slice's elements.
  const E* first_element() const noexcept { return root_.as_leaf()->elements() + first_; }
  std::size_t first_index() const noexcept { return first_; }

  // Identity, not contents: the same node, the same run of the same leaf at the same height, or
  // both empty.
  friend bool operator==(const compact_tree& a, const compact_tree& b) noexcept {
    if (!a || !b) return !a && !b;
    return a.root_ == b.root_ && a.first_ == b.first_ && a.count_ == b.count_ &&
           a.height_ == b.height_;
  }

  // The smallest element. O(log n); no allocation.
  const_iterator begin() const noexcept { return const_iterator::at_first(*this); }
  // Past the largest element. O(1), no allocation.
  const_iterator end() const noexcept { return const_iterator::past_end(*this); }

 private:
  compact_tree(link root, std::uint32_t first, std::uint16_t count, int h) noexcept
      : root_(std::move(root)),
        first_(first),
        count_(count),
        height_(static_cast<std::uint8_t>(h)) {}

  link root_;
  std::uint32_t first_ = 0;  // a slice's first element in its leaf
  std::uint16_t count_ = 0;  // a slice's elements
  std::uint8_t height_ = 0;
};

template <class E, class M, std::size_t C>
[[gnu::always_inline]] inline int height(const compact_tree<E, M, C>& t) noexcept {
  return t.height();
}
template <class E, class M, std::size_t C>
[[gnu::always_inline]] inline std::size_t size_of(const compact_tree<E, M, C>& t) noexcept {
  return t.size();
}

// What taking t apart would read next: its children.
template <class E, class M, std::size_t C>
inline void read_ahead(const compact_tree<E, M, C>& t) noexcept {
  if (t.is_node()) {
    __builtin_prefetch(t.node().left.address());
    __builtin_prefetch(t.node().right.address());
  }
}

// A non-empty compact tree as (left, value, right): a node's children, or a slice's two halves
// around its middle element (shape_of). It holds the tree, so that the element lives as long as
// this does. O(1); allocates nothing.
template <class E, class M, std::size_t C>
class compact_taken_apart {
  using tree = compact_tree<E, M, C>;

 public:
  explicit compact_taken_apart(tree t) noexcept : whole_(std::move(t)) {
    read_ahead(whole_);
    if (whole_.is_node()) {
      const auto& n = whole_.node();
      left_ = tree::of_link(n.left, n.left_height);
      value_ = &n.value;
      right_ = tree::of_link(n.right, n.right_height);
    } else {
      const root_shape s = shape_of(whole_.size(), whole_.height());
      const std::size_t first = whole_.first_index();
      left_ = tree::slice(whole_.root_link(), first, s.left, s.left_height);
      value_ = whole_.first_element() + s.left;
      right_ = tree::slice(whole_.root_link(), first + s.left + 1, s.right, s.right_height);
    }
  }

  template <std::size_t I>
  auto& get() noexcept {
    if constexpr (I == 0) {
      return left_;
    } else if constexpr (I == 1) {
      return *value_;
    } else {
      return right_;
    }
  }

 private:
  tree whole_;
  tree left_, right_;
  const E* value_;
};

template <class E, class M, std::size_t C>
inline compact_taken_apart<E, M, C> take_apart(const compact_tree<E, M, C>& t) noexcept {
  return compact_taken_apart<E, M, C>(t);
}
template <class E, class M, std::size_t C>
inline compact_taken_apart<E, M, C> take_apart(compact_tree<E, M, C>&& t) noexcept {
  return compact_taken_apart<E, M, C>(std::move(t));
}

// The children and element of a non-empty tree, one at a time, as the algorithms' halves read
// them.
template <class E, class M, std::size_t C>
inline compact_tree<E, M, C> left_of(const compact_tree<E, M, C>& t) noexcept {
  return std::move(take_apart(t).template get<0>());
}
template <class E, class M, std::size_t C>
inline compact_tree<E, M, C> right_of(const compact_tree<E, M, C>& t) noexcept {
  return std::move(take_apart(t).template get<2>());
}
// The element lives in t's blocks, which t keeps.
template <class E, class M, std::size_t C>
inline const E& value_of(const compact_tree<E, M, C>& t) noexcept {
  if (t.is_node()) return t.node().value;
  return t.first_element()[shape_of(t.size(), t.height()).left];
}

// Calls f on every element of t in increasing order, a leaf's as one run: f(first, count).
// Recursion depth the height of the top.
template <class E, class M, std::size_t C, class F>
void for_each_run(const compact_link<E, M, C>& l, F& f) {
  if (!l) return;
  if (l.is_leaf()) {
    f(l.as_leaf()->elements(), static_cast<std::size_t>(l.as_leaf()->size));
    return;
  }
  for_each_run(l.as_node()->left, f);
  f(&l.as_node()->value, std::size_t{1});
  for_each_run(l.as_node()->right, f);
}
template <class E, class M, std::size_t C, class F>
void for_each_run(const compact_tree<E, M, C>& t, F&& f) {
  if (!t) return;
  if (t.is_slice()) {
    f(t.first_element(), t.size());
  } else {
    for_each_run(t.root_link(), f);
  }
}

// An in-order walk in both directions, which never touches a count: the tree it walks must
// outlive it. It holds the nodes from the root down to where it is, each with the side it went
// down, and within a leaf, the run and the place in it. Past the largest element, the path and the
// run are empty. The path sits in an array long enough for the top of any compact tree memory can
// hold.
template <class E, class M, std::size_t C>
class compact_iterator {
  using tree = compact_tree<E, M, C>;
  using node_type = compact_node<E, M, C>;
  using link = compact_link<E, M, C>;

 public:
  using value_type = E;
  using difference_type = std::ptrdiff_t;
  using reference = const E&;
  using pointer = const E*;
  using iterator_category = std::bidirectional_iterator_tag;

  compact_iterator() noexcept {}
  // Only the part of the path in use is copied.
  compact_iterator(const compact_iterator& other) noexcept { *this = other; }
  compact_iterator& operator=(const compact_iterator& other) noexcept {
    root_node_ = other.root_node_;
    root_run_ = other.root_run_;
    root_run_size_ = other.root_run_size_;
    size_ = other.size_;
    std::copy_n(other.path_.begin(), size_, path_.begin());
    run_ = other.run_;
    run_end_ = other.run_end_;
    at_ = other.at_;
    return *this;
  }

  static compact_iterator at_first(const tree& t) noexcept {
    compact_iterator i(t);
    i.descend_from_root(false);
    return i;
  }
  static compact_iterator past_end(const tree& t) noexcept { return compact_iterator(t); }

  // At the first element at which goes_left holds, or past the end: goes_left must be false for
  // every element up to some point and true from there on. O(log n) calls of goes_left; a leaf is
  // searched by halving.
  template <class GoesLeft>
  static compact_iterator at_first_where(const tree& t, GoesLeft goes_left) {
    compact_iterator i(t);
    if (!t) return i;
    std::size_t found = 0;  // the path's length to the last node where the walk went left
    if (t.is_node()) {
      const node_type* n = &t.node();
      for (;;) {
        if (goes_left(n->value)) {
          found = i.size_ + 1;
          i.path_[i.size_++] = {n, false};
          if (n->left.is_leaf()) break;
          n = n->left.as_node();
        } else {
          i.path_[i.size_++] = {n, true};
          if (n->right.is_leaf()) break;
          n = n->right.as_node();
        }
      }
      i.enter_leaf_below_top();
    } else {
      i.enter_root_slice();
    }
    i.at_ = std::partition_point(i.run_, i.run_end_, [&](const E& x) { return !goes_left(x); });
    if (i.at_ != i.run_end_) return i;
    i.run_ = nullptr;
    i.size_ = found;
    i.at_node();
    return i;
  }

  reference operator*() const noexcept { return *current(); }
  pointer operator->() const noexcept { return current(); }

  compact_iterator& operator++() noexcept {
    if (run_ != nullptr) {
      if (++at_ != run_end_) return *this;
      run_ = nullptr;
      climb(true);  // to the nearest node whose left subtree this leaf is in
      at_node();
      return *this;
    }
    // At a node's element: on to the smallest of its right subtree.
    path_[size_ - 1].went_right = true;
    descend(path_[size_ - 1].n->right, false);
    return *this;
  }
  compact_iterator operator++(int) noexcept {
    compact_iterator before = *this;
    ++*this;
    return before;
  }
  compact_iterator& operator--() noexcept {
    if (run_ == nullptr && size_ == 0) {
      descend_from_root(true);
      return *this;
    }
    if (run_ != nullptr) {
      if (at_ != run_) {
        --at_;
        return *this;
      }
      run_ = nullptr;
      climb(false);
      at_node();
      return *this;
    }
    path_[size_ - 1].went_right = false;
    descend(path_[size_ - 1].n->left, true);
    return *this;
  }
  compact_iterator operator--(int) noexcept {
    compact_iterator before = *this;
    --*this;
    return before;
  }

  friend bool operator==(const compact_iterator& a, const compact_iterator& b) noexcept {
    return a.current() == b.current();
  }

 private:
  struct step {
    const node_type* n;
    bool went_right;  // the walk is in n's right subtree; else in its left one, or at n
  };
  static constexpr std::size_t in_place = 64;

  explicit compact_iterator(const tree& t) noexcept {
    if (t.is_node()) {
      root_node_ = &t.node();
    } else if (t) {
      root_run_ = t.first_element();
      root_run_size_ = t.size();
    }
  }

  const E* current() const noexcept { return at_; }
  // At the element of the node the path ends at, or past the end.
  void at_node() noexcept { at_ = size_ == 0 ? nullptr : &path_[size_ - 1].n->value; }

  void descend_from_root(bool to_largest) noexcept {
    if (root_node_ != nullptr) {
      descend_nodes(root_node_, to_largest);
    } else if (root_run_ != nullptr) {
      enter_root_slice();
      at_ = to_largest ? run_end_ - 1 : run_;
    }
  }
  // Down from l to its smallest element, or its largest.
  void descend(const link& from, bool to_largest) noexcept {
    if (from.is_leaf()) {
      enter_leaf(from.as_leaf(), to_largest);
    } else {
      descend_nodes(from.as_node(), to_largest);
    }
  }
  void descend_nodes(const node_type* n, bool to_largest) noexcept {
    for (;;) {
      path_[size_++] = {n, to_largest};
      const link& next = to_largest ? n->right : n->left;
      if (next.is_leaf()) return enter_leaf(next.as_leaf(), to_largest);
      n = next.as_node();
    }
  }
  void enter_leaf(const leaf_block<E, M, C>* l, bool at_largest) noexcept {
    run_ = l->elements();
    run_end_ = run_ + l->size;
    at_ = at_largest ? run_end_ - 1 : run_;
    if (!at_largest) fetch_next_leaf();
  }
  // A walk forwards through a leaf takes long enough for the next one to arrive meanwhile: the
  // subtree after this leaf is the right one of the nearest node whose left subtree the walk is
  // in, and it starts, mostly, with that leaf.
  void fetch_next_leaf() const noexcept {
    for (std::size_t i = size_; i > 0; --i) {
      if (!path_[i - 1].went_right) {
        const link& next = path_[i - 1].n->right;
        const auto* at = static_cast<const char*>(next.address());
        __builtin_prefetch(at);
        __builtin_prefetch(at + 64);
        __builtin_prefetch(at + 128);
        return;
      }
    }
  }
  void enter_root_slice() noexcept {
    run_ = root_run_;
    run_end_ = root_run_ + root_run_size_;
  }
  void enter_leaf_below_top() noexcept {
    const step& last = path_[size_ - 1];
    const leaf_block<E, M, C>* l = (last.went_right ? last.n->right : last.n->left).as_leaf();
    run_ = l->elements();
    run_end_ = run_ + l->size;
  }
  // Up from a leaf at its end (forwards) or its start: to the nearest node on that side, or past
  // the end.
  void climb(bool forwards) noexcept {
    while (size_ > 0 && path_[size_ - 1].went_right == forwards)
      --size_;
  }

  // The root, read off the handle: the walk outlives neither the root's blocks nor the tree,
  // but may outlive the handle it started from.
  const node_type* root_node_ = nullptr;
  const E* root_run_ = nullptr;
  std::size_t root_run_size_ = 0;
  std::size_t size_ = 0;  // nodes on the path
  std::array<step, in_place> path_;
  const E* run_ = nullptr;  // the run of the leaf the walk is in, if it is in one
  const E* run_end_ = nullptr;
  const E* at_ = nullptr;  // the element the walk is at, or null past the end
};

}  // namespace Tree::detail

template <class E, class M, std::size_t C>
struct std::tuple_size<Tree::detail::compact_taken_apart<E, M, C>>
    : std::integral_constant<std::size_t, 3> {};
template <class E, class M, std::size_t C>
struct std::tuple_element<0, Tree::detail::compact_taken_apart<E, M, C>> {
  using type = Tree::detail::compact_tree<E, M, C>;
};
template <class E, class M, std::size_t C>
struct std::tuple_element<1, Tree::detail::compact_taken_apart<E, M, C>> {
  using type = const E;
};
template <class E, class M, std::size_t C>
struct std::tuple_element<2, Tree::detail::compact_taken_apart<E, M, C>> {
  using type = Tree::detail::compact_tree<E, M, C>;
};
