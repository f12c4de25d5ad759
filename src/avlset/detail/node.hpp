// The bottom of the sets: the node, immutable to all who share it, the handle that is a set value,
// the in-order iterator, and the three things every layer above does with a node: build one, read
// its height and take it apart. Nothing here compares elements.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <avlset/detail/dropping.hpp>
#include <avlset/detail/summary.hpp>
#include <avlset/failure.hpp>
#include <avlset/memory.hpp>

namespace Tree::detail {

// Throws Failure(message): a broken precondition of the algorithms. Out of line and cold, so
// that building the exception takes no room in the hot paths that check for it.
[[noreturn, gnu::cold, gnu::noinline]] inline void throw_failure(const char* message) {
  throw Failure(message);
}

template <class E, class Memory, class Summary>
struct tree_node;
template <class E, class Memory, class Summary>
class tree_iterator;
template <class E, class Memory, class Summary>
class taken_apart;
template <class E, class Memory, class Summary>
class owned_tree;

// A set value: the empty tree, or a reference to one immutable node. Copying it copies the
// reference, never the tree. It is a bidirectional range over its elements in increasing order.
template <class E, class Memory = sharable_memory, class Summary = no_summary>
class tree {
 public:
  using value_type = E;
  using memory = Memory;
  using node_type = tree_node<E, Memory, Summary>;
  using const_iterator = tree_iterator<E, Memory, Summary>;
  using iterator = const_iterator;

  constexpr tree() noexcept = default;
  explicit tree(node_ref<node_type, Memory> root) noexcept : root_(std::move(root)) {}
  // A handle is copied, moved and dropped on every path of every operation, so these are always
  // inlined, as the reference's own are (ref_count.hpp), whatever the optimiser's budget.
  [[gnu::always_inline]] tree(const tree&) noexcept = default;
  [[gnu::always_inline]] tree(tree&&) noexcept = default;
  [[gnu::always_inline]] tree& operator=(const tree&) noexcept = default;
  [[gnu::always_inline]] tree& operator=(tree&&) noexcept = default;
  [[gnu::always_inline]] ~tree() = default;

  explicit operator bool() const noexcept { return root_.get() != nullptr; }
  // The number of elements, which only a tree whose nodes keep their subtree's size has: so
  // that one is a sized range. O(1), no allocation.
  std::size_t size() const noexcept requires Summary::sized {
    return root_.get() != nullptr ? root_.get()->summary.size : 0;
  }
  const node_type& operator*() const noexcept { return *root_.get(); }
  const node_type* operator->() const noexcept { return root_.get(); }

  // Identity, not contents: the same node, or both empty.
  friend bool operator==(const tree& a, const tree& b) noexcept {
    return a.root_.get() == b.root_.get();
  }

  // The smallest element. O(log n); no allocation for a balanced tree, whose path fits in the
  // iterator.
  const_iterator begin() const { return const_iterator::at_first(*this); }
  // Past the largest element; stepping back from it reaches the largest. O(1), no allocation.
  const_iterator end() const noexcept { return const_iterator::past_end(*this); }

 private:
  friend class taken_apart<E, Memory, Summary>;
  friend struct tree_node<E, Memory, Summary>;
  friend class owned_tree<E, Memory, Summary>;

  node_ref<node_type, Memory> root_;
};

// The fields, in this order, of an immutable node, after the count of references to it. The
// summary comes last, computed from the fields before it; the plain sets' is empty and takes no
// room. The element never changes; the rest changes only in a node that a builder alone holds.
template <class E, class Memory, class Summary>
struct tree_node : Memory::count {
  tree_node(int height, tree<E, Memory, Summary> left, const E& value,
            tree<E, Memory, Summary> right) noexcept(std::is_nothrow_copy_constructible_v<E>&&
                                                         Summary::template nothrow<E>)
      : height(height),
        left(std::move(left)),
        value(value),
        right(std::move(right)),
        summary(Summary::of(summary_of(this->left), this->value, summary_of(this->right))) {}

  // An element with a destructor of its own may hold sets, whose destruction would nest inside
  // this node's; so may a summary.
  static constexpr bool destruction_may_nest =
      !std::is_trivially_destructible_v<E> ||
      !std::is_trivially_destructible_v<typename Summary::kept>;
  // Whether a tall tree of these nodes may be freed on several threads at once: its elements'
  // and summaries' destructors would then run so.
  static constexpr bool destruction_may_fork =
      destroyed_in_parallel<E> && Summary::freed_in_parallel;

  // What ending a node destroys when whoever took it apart adopted its subtrees (taken_apart):
  // the element and the summary alone. The references to the subtrees have passed to new
  // handles, so they must not be dropped here; freeing the block then ends the node.
  void destroy_unadopted() const noexcept {
    std::destroy_at(&summary);
    std::destroy_at(&value);
  }

  // The references this node holds to its subtrees, for a handle that ends it and adopts them.
  auto subtree_references() const noexcept { return std::tie(left.root_, right.root_); }

  // Linked anew, in place, only by a builder that alone holds the node (in_place.hpp), with
  // relink; every other holder reaches a node as const, and sees it never change.
  void relink(tree<E, Memory, Summary> l, tree<E, Memory, Summary> r) noexcept {
    height = 1 + std::max(l ? l->height : 0, r ? r->height : 0);
    left = std::move(l);
    right = std::move(r);
    summary = Summary::of(summary_of(left), value, summary_of(right));
  }

  int height;  // nodes on the longest downward path from here, this one included
  tree<E, Memory, Summary> left;
  const E value;
  tree<E, Memory, Summary> right;
  [[no_unique_address]] typename Summary::kept summary;  // of the subtree rooted here

 private:
  static const typename Summary::kept* summary_of(const tree<E, Memory, Summary>& t) noexcept {
    return t ? &t->summary : nullptr;
  }
};

// Stored, never recomputed: 0 for the empty tree.
template <class E, class M, class S>
[[gnu::always_inline]] inline int height(const tree<E, M, S>& t) noexcept {
  return t ? t->height : 0;
}

// A new node over l and r, which it neither balances nor checks for order, of height h, which the
// caller knows (node_of_height) or reads from l and r (node). Always inlined: every join ends
// here, and a call costs about as much as the node itself.
template <class E, class M, class S>
[[gnu::always_inline]] inline tree<E, M, S> node_of_height(int h, tree<E, M, S> l,
                                                           const std::type_identity_t<E>& v,
                                                           tree<E, M, S> r) {
  return tree<E, M, S>(node_ref<tree_node<E, M, S>, M>::make(h, std::move(l), v, std::move(r)));
}
template <class E, class M, class S>
[[gnu::always_inline]] inline tree<E, M, S> node(tree<E, M, S> l, const std::type_identity_t<E>& v,
                                                 tree<E, M, S> r) {
  const int h = 1 + std::max(height(l), height(r));
  return node_of_height(h, std::move(l), v, std::move(r));
}

// The nodes of t: stored where nodes keep their subtree's size, O(1); else counted, O(n), with
// recursion depth O(log n) for a balanced tree: down the left subtrees, along the right spine.
template <class E, class M, class S>
std::size_t node_count(const tree<E, M, S>& t) noexcept {
  if constexpr (S::sized) {
    return t.size();
  } else {
    std::size_t count = 0;
    for (const tree<E, M, S>* n = &t; *n; n = &(*n)->right)
      count += 1 + node_count((*n)->left);
    return count;
  }
}

// Starts fetching the nodes Levels levels below n, reading the levels in between, which the
// walk that got here has fetched already. Unrolled at compile time and always inlined: it runs
// at every node taken apart. Where a subtree is empty, it goes on from the node above it
// instead, which is in the cache already, rather than branching: whether a child is empty follows
// no pattern near the leaves, and a branch there is mispredicted as often as not.
template <int Levels, class E, class M, class S>
[[gnu::always_inline]] inline void fetch_below(const tree_node<E, M, S>* n) noexcept {
  if constexpr (Levels == 0) {
    __builtin_prefetch(n);
  } else {
    const tree_node<E, M, S>* left = n->left.operator->();
    const tree_node<E, M, S>* right = n->right.operator->();
    fetch_below<Levels - 1>(left != nullptr ? left : n);
    fetch_below<Levels - 1>(right != nullptr ? right : n);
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
// O(1); allocates nothing, changes no count.
template <class E, class M, class S>
[[gnu::always_inline]] inline auto take_apart(const tree<E, M, S>& t) noexcept {
  fetch_below<2>(t.operator->());
  return std::tie(t->left, t->value, t->right);
}

// A non-empty tree that its holder is done with, taken apart as take_apart does, into subtrees
// it owns.
// Where the handle held the only reference to the root, nothing else can reach that node, so
// its references to the subtrees are adopted rather than counted again, and the node ends when
// this does, its block freed and its subtrees left alone; otherwise the subtrees are copied, and
// the reference to the root is dropped when this ends. The element lives as long as this does.
// It is what lets the algorithms move a tree through a walk down it: the nodes that an operation
// built and takes apart again are mostly sole, and each one taken over saves two count updates
// up, two down, and the out-of-line destruction that would free it. O(1) to make and to end;
// allocates nothing, and ending a sole root frees its block.
template <class E, class M, class S>
class taken_apart {
  using node_type = tree_node<E, M, S>;

 public:
  [[gnu::always_inline]] explicit taken_apart(tree<E, M, S>&& t) noexcept
      : node_(t.root_.get()),
        sole_(t.root_.sole()),
        root_(std::move(t.root_)),
        left_(subtree(node_->left)),
        right_(subtree(node_->right)) {}
  [[gnu::always_inline]] ~taken_apart() {
    if (sole_) root_.end_adopted();
  }
  taken_apart(const taken_apart&) = delete;
  taken_apart& operator=(const taken_apart&) = delete;

  template <std::size_t I>
  [[gnu::always_inline]] auto& get() noexcept {
    if constexpr (I == 0) {
      return left_;
    } else if constexpr (I == 1) {
      return node_->value;
    } else {
      return right_;
    }
  }

 private:
  using reference = node_ref<node_type, M>;

  [[gnu::always_inline]] tree<E, M, S> subtree(const tree<E, M, S>& held) const noexcept {
    if (sole_) return tree<E, M, S>(reference::adopting(held.root_));
    return held;
  }

  // Declared, and so set, in this order: node_ and sole_ are read off the handle before root_
  // takes it over.
  const node_type* node_;
  bool sole_;
  reference root_;  // the only reference, or one of several, which ending this drops
  tree<E, M, S> left_, right_;
};

template <class E, class M, class S>
[[gnu::always_inline]] inline taken_apart<E, M, S> take_apart(tree<E, M, S>&& t) noexcept {
  fetch_below<2>(t.operator->());
  return taken_apart<E, M, S>(std::move(t));
}

// A non-empty tree's parts one at a time, as the halves of the generic algorithms read them, and
// the read ahead that taking it apart does, for a walk that goes on into both its subtrees.
template <class E, class M, class S>
[[gnu::always_inline]] inline const tree<E, M, S>& left_of(const tree<E, M, S>& t) noexcept {
  return t->left;
}
template <class E, class M, class S>
[[gnu::always_inline]] inline const tree<E, M, S>& right_of(const tree<E, M, S>& t) noexcept {
  return t->right;
}
template <class E, class M, class S>
[[gnu::always_inline]] inline const E& value_of(const tree<E, M, S>& t) noexcept {
  return t->value;
}
template <class E, class M, class S>
[[gnu::always_inline]] inline void read_ahead(const tree<E, M, S>& t) noexcept {
  fetch_below<2>(t.operator->());
}

// The same for a search, which follows one path and never comes back to the side it leaves:
// there, the grandchildren cost more memory traffic than they save, and asking for both children
// measured fastest: on 10^6 elements, a search took 0.81 of its time with two levels ahead and
// 0.79 of its time with no hint.
template <class E, class M, class S>
[[gnu::always_inline]] inline auto take_apart_for_search(const tree<E, M, S>& t) noexcept {
  fetch_below<1>(t.operator->());
  return std::tie(t->left, t->value, t->right);
}

// What a search ahead of a change reads ahead, beyond the path it follows: the change will split
// the tree along that path and join what it cuts off, and those joins walk down the inner spines
// of the subtrees beside the path (the left spine of a right sibling, the right spine of a left
// one), which a search alone never reaches. At each step down, the search passes the node's
// children to fetch_below; this follows the siblings it has passed one node further down their
// inner spines each step, Depth nodes deep, so that the misses there overlap the search's own.
template <class E, class M, class S, int Depth = 3>
class spine_fetch {
  using node_type = tree_node<E, M, S>;

 public:
  // The search went on from n, to its left child if to_left, else to its right.
  [[gnu::always_inline]] void passed(const node_type* n, bool to_left) noexcept {
    for (int i = Depth - 1; i > 0; --i) {
      below_[i] = below_[i - 1];
      right_spine_[i] = right_spine_[i - 1];
    }
    below_[0] = to_left ? n->right.operator->() : n->left.operator->();
    right_spine_[0] = !to_left;
    for (int i = 1; i < Depth; ++i) {
      if (below_[i] == nullptr) continue;
      below_[i] = right_spine_[i] ? below_[i]->right.operator->() : below_[i]->left.operator->();
      if (below_[i] != nullptr) __builtin_prefetch(below_[i]);
    }
  }

 private:
  std::array<const node_type*, Depth> below_{};
  std::array<bool, Depth> right_spine_{};
};

// An in-order walk in both directions that reads the nodes and never touches their counts: the
// tree it walks must outlive it, as a container must outlive its iterators. It holds the root and
// the path from the root down to the current node; past the largest element, the path is empty.
//
// The path is never longer than the root is tall, and it sits in an array inside the iterator
// long enough for any balanced tree that memory can hold: an AVL tree of height h has at least
// F(h + 2) - 1 nodes, so one more than 64 levels tall has more than 4.4 * 10^13, and at 32 bytes
// or more a node (two pointers, a height, a count and an element), over 1.4 * 10^15 bytes: ten
// times the 128 TiB a process can address on x86-64 and AArch64.
// So a walk, a bound and a copy allocate nothing, which matters most to std::reverse_iterator,
// which copies the iterator at every dereference. The array is 512 bytes, but a copy takes only
// the part of the path in use, no longer than the height. A taller tree, which only a join that
// does not balance builds, has its path on the heap instead: as many pointers as the root's
// height, taken when the path is first filled and kept for any tree no taller.
template <class E, class M, class S>
class tree_iterator {
  using node_type = tree_node<E, M, S>;

 public:
  using value_type = E;
  using difference_type = std::ptrdiff_t;
  using reference = const E&;
  using pointer = const E*;
  using iterator_category = std::bidirectional_iterator_tag;

  // Past the end of the empty tree. Written out rather than defaulted, so that value-initialising
  // an iterator does not zero the array.
  tree_iterator() noexcept {}

  // Only the part of the path in use is copied; the heap is taken only for a tree too tall for
  // the array, and only when there is a path to copy.
  tree_iterator(const tree_iterator& other) : root_(other.root_) {
    if (other.size_ > 0) make_room();
    size_ = other.size_;
    std::copy_n(other.path_, size_, path_);
  }
  tree_iterator(tree_iterator&& other) noexcept : root_(other.root_) { take_path(other); }
  // The room comes first, so that a failing allocation leaves this iterator as it was.
  tree_iterator& operator=(const tree_iterator& other) {
    if (this == &other) return *this;
    if (other.size_ > 0) make_room_for(other.root_);
    root_ = other.root_;
    size_ = other.size_;
    std::copy_n(other.path_, size_, path_);
    return *this;
  }
  tree_iterator& operator=(tree_iterator&& other) noexcept {
    if (this == &other) return *this;
    root_ = other.root_;
    take_path(other);
    return *this;
  }

  // At the smallest element of t, or past the end. O(log n); allocates nothing for a balanced
  // tree.
  static tree_iterator at_first(const tree<E, M, S>& t) {
    tree_iterator i(t);
    i.descend(i.root_, &node_type::left);
    return i;
  }
  // Past the largest element of t. O(1), no allocation.
  static tree_iterator past_end(const tree<E, M, S>& t) noexcept { return tree_iterator(t); }
  // At the first element, in increasing order, at which goes_left holds, or past the end: a walk
  // down one path, going left where goes_left holds and right where it does not, which must be
  // true of every element from some point on. O(log n); allocates nothing for a balanced tree.
  template <class GoesLeft>
  static tree_iterator at_first_where(const tree<E, M, S>& t, GoesLeft goes_left) {
    tree_iterator i(t);
    i.make_room();
    std::size_t found = 0;  // the length of the path to the last node where the walk went left
    for (const node_type* n = i.root_; n != nullptr;) {
      i.path_[i.size_++] = n;
      if (goes_left(n->value)) {
        found = i.size_;
        n = node_of(n->left);
      } else {
        n = node_of(n->right);
      }
    }
    i.size_ = found;
    return i;
  }

  reference operator*() const noexcept { return path_[size_ - 1]->value; }
  pointer operator->() const noexcept { return &path_[size_ - 1]->value; }

  tree_iterator& operator++() noexcept {
    step(&node_type::right, &node_type::left);
    return *this;
  }
  tree_iterator operator++(int) {
    tree_iterator before = *this;
    ++*this;
    return before;
  }
  // From past the end, to the largest element.
  tree_iterator& operator--() {
    if (size_ == 0) {
      descend(root_, &node_type::right);
    } else {
      step(&node_type::left, &node_type::right);
    }
    return *this;
  }
  tree_iterator operator--(int) {
    tree_iterator before = *this;
    --*this;
    return before;
  }

  friend bool operator==(const tree_iterator& a, const tree_iterator& b) noexcept {
    return a.current() == b.current();
  }

 private:
  using side = const tree<E, M, S> node_type::*;

  static constexpr std::size_t in_place = 64;

  explicit tree_iterator(const tree<E, M, S>& t) noexcept : root_(node_of(t)) {}

  static const node_type* node_of(const tree<E, M, S>& t) noexcept { return t.operator->(); }

  // Room for a path down from root, as long as root is tall: the array, or for a tree too tall
  // for it, the heap, kept for as long as it is long enough. (Whether it is cannot be told from
  // the root alone: a taller tree may have its root where a dropped one had.)
  void make_room_for(const node_type* root) {
    const auto needed = static_cast<std::size_t>(root != nullptr ? root->height : 0);
    if (needed <= capacity_) return;
    heap_ = std::make_unique_for_overwrite<const node_type*[]>(needed);
    capacity_ = needed;
    path_ = heap_.get();
  }
  void make_room() { make_room_for(root_); }
  // other's path, whose heap, if it has one, goes with it, leaving other past the end; a path in
  // other's array is copied, and other keeps its place.
  void take_path(tree_iterator& other) noexcept {
    size_ = other.size_;
    if (other.heap_) {
      heap_ = std::move(other.heap_);
      capacity_ = std::exchange(other.capacity_, in_place);
      path_ = heap_.get();
      other.path_ = other.in_place_.data();
      other.size_ = 0;
    } else {
      std::copy_n(other.path_, size_, path_);  // an array's path fits anywhere
    }
  }

  // Down from n along `towards` as far as it goes. Only the first step down from past the end
  // can need room that is not there yet.
  void descend(const node_type* n, side towards) {
    if (size_ == 0) make_room();
    push_down(n, towards);
  }
  void push_down(const node_type* n, side towards) noexcept {
    for (; n != nullptr; n = node_of(n->*towards))
      path_[size_++] = n;
  }
  // To the next element on the `ahead` side: the outermost one of the subtree there, else the
  // nearest ancestor whose `behind` subtree the walk is in.
  void step(side ahead, side behind) noexcept {
    const node_type* from = path_[size_ - 1];
    if (const node_type* next = node_of(from->*ahead)) {
      path_[size_++] = next;
      push_down(node_of(next->*behind), behind);
      return;
    }
    --size_;
    while (size_ > 0 && node_of(path_[size_ - 1]->*ahead) == from) {
      from = path_[size_ - 1];
      --size_;
    }
  }
  const node_type* current() const noexcept { return size_ == 0 ? nullptr : path_[size_ - 1]; }

  const node_type* root_ = nullptr;
  std::size_t size_ = 0;  // nodes on the path
  // Left uninitialised: only the first size_ entries are ever read.
  std::array<const node_type*, in_place> in_place_;
  std::unique_ptr<const node_type*[]> heap_;  // the path, for a tree too tall for the array
  std::size_t capacity_ = in_place;           // the entries path_ has room for
  const node_type** path_ = in_place_.data();
};

// An in-order walk forwards that allocates nothing for a balanced tree: its path, the nodes from
// the root down to the current one less those whose right subtree it is in, sits in an array
// long enough for any AVL tree that memory can hold (a height of 128 would take more than 10^26
// nodes). A taller tree, which only a join that does not balance can build, has its path on the
// heap instead.
template <class E, class M, class S>
class tree_walk {
  using node_type = tree_node<E, M, S>;

 public:
  explicit tree_walk(const tree<E, M, S>& t) {
    if (height(t) > static_cast<int>(in_place)) {
      heap_.resize(static_cast<std::size_t>(height(t)));
      path_ = heap_.data();
    }
    descend_left(t);
  }
  tree_walk(const tree_walk&) = delete;
  tree_walk& operator=(const tree_walk&) = delete;

  bool done() const noexcept { return size_ == 0; }
  const E& current() const noexcept { return path_[size_ - 1]->value; }
  void next() noexcept { descend_left(path_[--size_]->right); }

 private:
  static constexpr std::size_t in_place = 128;

  void descend_left(const tree<E, M, S>& t) noexcept {
    for (const tree<E, M, S>* n = &t; *n; n = &(*n)->left)
      path_[size_++] = &**n;
  }

  std::array<const node_type*, in_place> in_place_;
  std::vector<const node_type*> heap_;
  const node_type** path_ = in_place_.data();
  std::size_t size_ = 0;
};

}  // namespace Tree::detail

template <class E, class M, class S>
struct std::tuple_size<Tree::detail::taken_apart<E, M, S>>
    : std::integral_constant<std::size_t, 3> {};
template <class E, class M, class S>
struct std::tuple_element<0, Tree::detail::taken_apart<E, M, S>> {
  using type = Tree::detail::tree<E, M, S>;
};
template <class E, class M, class S>
struct std::tuple_element<1, Tree::detail::taken_apart<E, M, S>> {
  using type = const E;
};
template <class E, class M, class S>
struct std::tuple_element<2, Tree::detail::taken_apart<E, M, S>> {
  using type = Tree::detail::tree<E, M, S>;
};
