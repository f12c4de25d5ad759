// What a node keeps of its subtree besides its height: nothing, its size, or its size and a
// summary that an augmentation defines. A node computes it once, when it is built, from its
// children's and its own element; so every tree that the join builds, rotations included, keeps
// it right without the algorithms above knowing it is there. Nothing here compares elements.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <avlset/detail/dropping.hpp>

namespace Tree::detail {

// Kept by the plain sets and maps: an empty member, which takes no room in the node.
struct no_summary {
  struct kept {};
  static constexpr bool sized = false;
  static constexpr bool freed_in_parallel = true;
  template <class E>
  static constexpr bool nothrow = true;
  template <class E>
  static kept of(const kept*, const E&, const kept*) noexcept {
    return {};
  }
};

// The subtree's size: what rank, select and a constant-time size read.
struct size_summary {
  struct kept {
    std::size_t size;
  };
  static constexpr bool sized = true;
  static constexpr bool freed_in_parallel = true;
  template <class E>
  static constexpr bool nothrow = true;
  // l and r are the children's, null for an empty child.
  template <class E>
  static kept of(const kept* l, const E&, const kept* r) noexcept {
    return {size_of(l) + 1 + size_of(r)};
  }
  static std::size_t size_of(const kept* k) noexcept { return k != nullptr ? k->size : 0; }
};

// The size and Aug's summary of the subtree, combine(left's, combine(own, right's)), own being
// Contents' reading of the node's element through Aug::of. An empty child is left out rather
// than combined as identity(): half the nodes are leaves, whose summary is then their own, for
// one call of of and none of combine.
template <class Aug, class Contents>
struct aug_summary {
  using value = typename Aug::value;
  struct kept {
    std::size_t size;
    value summary;
  };
  static constexpr bool sized = true;
  // Whether a summary may be destroyed on another thread, as a program declares of its elements.
  static constexpr bool freed_in_parallel = destroyed_in_parallel<value>;
  template <class E>
  static constexpr bool nothrow =
      noexcept(Contents::template summary_of<Aug>(std::declval<const E&>())) && noexcept(
          Aug::combine(std::declval<const value&>(), std::declval<const value&>())) &&
      std::is_nothrow_move_constructible_v<value>;

  template <class E>
  static kept of(const kept* l, const E& e, const kept* r) {
    return {sizes(l, r), with_left(l, with_right(Contents::template summary_of<Aug>(e), r))};
  }

 private:
  static std::size_t sizes(const kept* l, const kept* r) noexcept {
    return (l != nullptr ? l->size : 0) + 1 + (r != nullptr ? r->size : 0);
  }
  static value with_right(value own, const kept* r) {
    if (r == nullptr) return own;
    return Aug::combine(own, r->summary);
  }
  static value with_left(const kept* l, value rest) {
    if (l == nullptr) return rest;
    return Aug::combine(l->summary, rest);
  }
};

}  // namespace Tree::detail
