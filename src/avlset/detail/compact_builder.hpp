// What a builder of compact sets holds, and how it changes its tree in place: the tree, and a
// count of its changes, by which a change sees that the user's code it called (a copy of an
// element) reached back into the builder.
//
// A change is made in place where the builder alone holds every block on its way, which the
// counts say, and where the members would give the tree the same shape: an insertion into a leaf
// with room at its height, a removal from a leaf that keeps its height, under nodes that all stay
// above a leaf's worth. Then the leaf's elements move over by one, within its block or into a
// block of the size class they then need, and the sizes on the way are counted again; no node is
// made, and the element is copied once. Every other change is made by the members' insertion and
// removal, following the way the builder's search went, so that compare is called as the member
// calls it. A tree it has handed out is shared, and its first change copies the way, as the member
// does. The elements' moves run halfway through a change in place: unlike their copies, they must
// not reach back into the builder, nor may compare, which the search runs. Every element a change
// drops ends once the builder holds the tree without it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <avlset/detail/compact_algorithms.hpp>
#include <avlset/detail/compact_storage.hpp>
#include <avlset/detail/compact_tree.hpp>
#include <avlset/ordering.hpp>

namespace Tree::detail {

template <ordering Ord, class Contents, class T>
class compact_tree_builder {
  using searching = compact_search<Ord, Contents, T>;
  using E = typename T::value_type;
  using key = typename Contents::key;
  using link = typename T::link;
  using node_type = typename T::node_type;
  using leaf_type = typename T::leaf_type;
  using place_in_run = typename searching::place_in_run;

  // Elements move over within a leaf halfway through a change, where nothing may fail.
  static constexpr bool moves_in_place =
      std::is_nothrow_move_constructible_v<E> && std::is_nothrow_move_assignable_v<E>;

 public:
  // The way a search went: the links it passed, from the root's, where each comparison sent it,
  // and where it stopped in a leaf, if it reached one. An AVL tree of 2^64 elements is less than
  // 93 tall.
  class way {
   public:
    // The guide that follows this way again (compact_search.hpp).
    struct replay {
      const way& recorded;
      int step = 0;
      int at_node(const E&) noexcept { return recorded.turns_[step++]; }
      place_in_run in_run(const E*, std::size_t) const noexcept { return recorded.place_; }
    };
    replay guide() const noexcept { return {*this}; }

    // The search's report of what it passed.
    void node(const link& l, int c) noexcept {
      links_[nodes_] = &l;
      turns_[nodes_++] = static_cast<signed char>(c);
    }
    void leaf(const link& l, place_in_run p) noexcept {
      links_[nodes_] = &l;
      place_ = p;
      in_leaf_ = true;
    }

   private:
    friend class compact_tree_builder;
    static constexpr int longest = 96;
    std::array<const link*, longest + 1> links_;
    std::array<signed char, longest> turns_;
    int nodes_ = 0;
    bool in_leaf_ = false;
    place_in_run place_{};
  };

  compact_tree_builder() noexcept = default;
  explicit compact_tree_builder(T s) noexcept : built_(std::move(s)) {}
  // A copy shares every block with the original, so neither changes them in place from then on;
  // both count it as a change. So does an assignment, whose tree replaced ends last, so that its
  // elements' destructors see the builder as assigned.
  compact_tree_builder(const compact_tree_builder& other) noexcept
      : built_(other.built_), changes_(++other.changes_) {}
  compact_tree_builder& operator=(const compact_tree_builder& other) noexcept {
    if (this != &other) {
      const T replaced = std::exchange(built_, other.built_);
      changes_ = std::max(changes_, ++other.changes_) + 1;
    }
    return *this;
  }
  compact_tree_builder(compact_tree_builder&& other) noexcept
      : built_(std::move(other.built_)), changes_(++other.changes_) {}
  compact_tree_builder& operator=(compact_tree_builder&& other) noexcept {
    if (this != &other) {
      const T replaced = std::exchange(built_, std::move(other.built_));
      changes_ = std::max(changes_, ++other.changes_) + 1;
    }
    return *this;
  }

  const T& built() const noexcept { return built_; }

  // The tree, handed out, which shares its blocks from then on: a change, for one under way must
  // then leave them as they are.
  T hand_out() const noexcept {
    ++changes_;
    return built_;
  }

  // A count that every change moves on, compared before and after the user's code a change calls.
  std::uint64_t changes() const noexcept { return changes_; }

  // The entry whose key equals x, or null, and the way there in w. The calls of compare are those
  // of the members' insertion and removal. O(log n), no allocation.
  const E* search(const key& x, way& w) const { return searching::stored(x, built_, w); }

  // Whether x, which the search w did not find, can go in place where w went.
  bool can_put(const way& w) const noexcept {
    if (!w.in_leaf_ || !moves_in_place || !alone_on(w)) return false;
    const std::size_t n = leaf_at(w).size + std::size_t{1};
    return n <= T::capacity && n <= most_of_height(leaf_height(w));
  }

  // fresh, in place where the search w went, which can_put allowed since the last change. May
  // throw std::bad_alloc, having changed nothing, where the leaf needs a larger block.
  void put(const way& w, E&& fresh) {
    leaf_type& leaf = leaf_at(w);
    const std::size_t n = leaf.size, at = w.place_.at;
    link replaced;  // the leaf's block, where the elements move to a larger one; freed last
    if (n < leaf_type::classes::capacities[leaf.size_class]) {
      E* run = leaf.storage();
      if (at == n) {
        std::construct_at(run + n, std::move(fresh));
      } else {
        std::construct_at(run + n, std::move(run[n - 1]));
        std::move_backward(run + at, run + n - 1, run + n);
        run[at] = std::move(fresh);
      }
      ++leaf.size;
    } else {
      link grown = make_leaf<E, typename T::memory, T::capacity>(n + 1, [&](const auto& put) {
        E* run = leaf.storage();
        for (std::size_t i = 0; i < at; ++i)
          put(std::move(run[i]));
        put(std::move(fresh));
        for (std::size_t i = at; i < n; ++i)
          put(std::move(run[i]));
      });
      replaced = std::exchange(slot_of_leaf(w), std::move(grown));
    }
    recount(w, +1);
  }

  // Whether the entry that the search w found can be taken out in place.
  bool can_erase(const way& w) const noexcept {
    if (!w.in_leaf_ || !w.place_.found || !moves_in_place || !alone_on(w)) return false;
    const std::size_t n = leaf_at(w).size;
    if (n == 1 || !fits_height(n - 1, leaf_height(w))) return false;
    for (int i = 0; i < w.nodes_; ++i)
      if (w.links_[i]->as_node()->size - 1 <= T::capacity) return false;
    return true;
  }

  // Without the entry that the search w found, in place, as can_erase allowed since the last
  // change. May throw std::bad_alloc, having changed nothing, where the rest moves to a smaller
  // block.
  void erase(const way& w) {
    leaf_type& leaf = leaf_at(w);
    const std::size_t n = leaf.size, at = w.place_.at;
    E* run = leaf.storage();
    if (leaf_type::classes::of(n - 1) < leaf.size_class) {
      link shrunk = make_leaf<E, typename T::memory, T::capacity>(n - 1, [&](const auto& put) {
        for (std::size_t i = 0; i < n; ++i)
          if (i != at) put(std::move(run[i]));
      });
      // The old block, with the entry removed, ends once the tree is whole without it.
      [[maybe_unused]] const link replaced = std::exchange(slot_of_leaf(w), std::move(shrunk));
      recount(w, -1);
      return;
    }
    [[maybe_unused]] const E gone(std::move(run[at]));  // ends last, seeing the tree changed
    std::move(run + at + 1, run + n, run + at);
    --leaf.size;
    recount(w, -1);
    // The element moved from past the leaf's end ends with the leaf held, so that code its end
    // runs that reaches back into the builder finds the leaf shared, and changes a copy.
    [[maybe_unused]] const link held = slot_of_leaf(w);
    std::destroy_at(run + n - 1);
  }

  // The tree a member made of this one: whether it is another tree, as the members give the tree
  // itself when they change nothing.
  bool replace(T next) noexcept {
    const bool changed = next != built_;
    const T replaced = std::exchange(built_, std::move(next));  // ends last
    ++changes_;
    return changed;
  }

 private:
  // Whether no other tree holds a block on the way: each link is its holder's only one, and the
  // builder holds the first.
  static bool alone_on(const way& w) noexcept {
    for (int i = 0; i <= w.nodes_; ++i)
      if (!w.links_[i]->sole()) return false;
    return true;
  }

  // The leaf where w ended, which the builder alone holds, as a block it may change.
  static leaf_type& leaf_at(const way& w) noexcept {
    return const_cast<leaf_type&>(*w.links_[w.nodes_]->as_leaf());
  }
  static link& slot_of_leaf(const way& w) noexcept {
    return const_cast<link&>(*w.links_[w.nodes_]);
  }

  // The height the leaf where w ended stands at: the root's, or what its node keeps for it.
  int leaf_height(const way& w) const noexcept {
    if (w.nodes_ == 0) return built_.height();
    const node_type& parent = *w.links_[w.nodes_ - 1]->as_node();
    return w.turns_[w.nodes_ - 1] < 0 ? parent.left_height : parent.right_height;
  }

  // The sizes on the way, by the element put or erased; the root's handle reads its leaf's again.
  void recount(const way& w, int by) noexcept {
    for (int i = 0; i < w.nodes_; ++i)
      const_cast<node_type*>(w.links_[i]->as_node())->size += static_cast<std::size_t>(by);
    if (w.nodes_ == 0) built_ = T::of_link(built_.root_link(), built_.height());
    ++changes_;
  }

  T built_;
  mutable std::uint64_t changes_ = 0;
};

}  // namespace Tree::detail
