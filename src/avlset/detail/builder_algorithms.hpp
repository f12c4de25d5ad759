// Insertion and removal for builders, on trees they change in place (in_place.hpp): the split and
// merge of join_algorithms.hpp and the same AVL join, so that every tree comes out in the shape
// the persistent members give it.
//
// A change runs in two steps. The search compares, down one path, exactly as split would, and
// records the way it went; it changes nothing, so a failing comparison leaves the tree as it was.
// Only then, once the new node is made and the blocks for any copies put aside, does the split
// follow the recorded path again, comparing nothing, and relink the tree in place.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include <avlset/detail/avl_join.hpp>
#include <avlset/detail/in_place.hpp>
#include <avlset/memory.hpp>
#include <avlset/ordering.hpp>

namespace Tree::detail {

template <ordering Ord, memory_policy Memory, class Contents, class Summary>
struct builder_algorithms {
  using key = typename Contents::key;
  using element = typename Contents::entry;
  using tree = detail::tree<element, Memory, Summary>;
  using owned = owned_tree<element, Memory, Summary>;
  using loose = loose_node<element, Memory, Summary>;
  using spare = typename owned::spare;

  using unlinked = loose;

  // Whether nodes can be relinked in place: their summaries are recomputed halfway through a
  // change, where nothing may throw. And whether shared nodes can be copied there too.
  static constexpr bool relinks_in_place = relinkable_in_place<element, Memory, Summary>;
  static constexpr bool copies_in_place = std::is_nothrow_copy_constructible_v<element>;

  // The way a search went from the root: where each comparison sent it, the last one `found` where
  // it found the key. Long enough for any AVL tree that memory can hold (node.hpp); a taller tree,
  // which only a join that does not balance builds, is changed by the persistent members.
  enum class turn : unsigned char { left, found, right };
  struct path {
    static constexpr int longest = 128;
    std::array<turn, longest> turns;
    int length = 0;

    static bool fits(const tree& t) noexcept { return height(t) <= longest; }
  };

  // The element whose key equals x, or null, with the way there, or to where x would go, in p.
  // The calls of compare are those of split. O(log n), no allocation.
  static const element* search(const tree& t, const key& x, path& p) {
    p.length = 0;
    spine_fetch<element, Memory, Summary> ahead;
    for (const tree* at = &t; *at;) {
      auto [l, v, r] = take_apart_for_search(*at);
      const int c = sign_of(Ord::compare(x, Contents::key_of(v)));
      p.turns[p.length++] = c < 0 ? turn::left : c == 0 ? turn::found : turn::right;
      if (c == 0) return &v;
      ahead.passed(at->operator->(), c < 0);
      at = c < 0 ? &l : &r;
    }
    return nullptr;
  }

  // The most nodes one change can copy, so many blocks being put aside before it. A node is
  // copied the first time it is taken apart, and only one that the tree shared before the change:
  // those on the path, those that the joins walk down beside it (the inner spines of the subtrees
  // the split cuts off, whose lengths add up to about the height on each side, as the heights of
  // the pieces joined grow), one beside each double rotation, and, for a removal, the right spine
  // of what is left below the key. Twelve a level is about three times the most seen: 44 at a
  // height of 20 on random trees, 37 at 16 on shapes searched for the worst.
  static std::size_t most_copies(const tree& t) noexcept {
    return 12 * static_cast<std::size_t>(height(t)) + 16;
  }

  // t with fresh, a new node of one element, where the search p for its key went, in place of
  // the element with that key that the search found, if it found one, which is left in dropped.
  // Nothing fails here.
  static tree put(tree t, const path& p, tree fresh, spare& blocks, unlinked& dropped) noexcept {
    const typename spare::lent lending(blocks);
    auto [l, found, r] = split(owned(std::move(t)), p, 0);
    dropped = std::move(found);
    return join_avl(std::move(l), loose(std::move(fresh)), std::move(r)).release();
  }

  // t without its node that the search p found, which is left in dropped.
  static tree erase(tree t, const path& p, spare& blocks, unlinked& dropped) noexcept {
    const typename spare::lent lending(blocks);
    auto [l, found, r] = split(owned(std::move(t)), p, 0);
    dropped = std::move(found);
    return merge(std::move(l), std::move(r)).release();
  }

 private:
  struct cut {
    owned left;
    loose found;  // unlinked, if any, and dropped with this unless taken
    owned right;
  };
  struct max_removed {
    owned rest;
    loose max;
  };

  // split, along the recorded path from its step `at`.
  static cut split(owned t, const path& p, int at) noexcept {
    if (!t) return {};
    auto [l, v, r] = take_apart(std::move(t));
    const turn way = p.turns[at];
    if (way == turn::found) return {std::move(l), std::move(v), std::move(r)};
    if (way == turn::left) {
      auto [ll, found, lr] = split(std::move(l), p, at + 1);
      return {std::move(ll), std::move(found), join_avl(std::move(lr), std::move(v), std::move(r))};
    }
    auto [rl, found, rr] = split(std::move(r), p, at + 1);
    return {join_avl(std::move(l), std::move(v), std::move(rl)), std::move(found), std::move(rr)};
  }

  static max_removed remove_max(owned t) noexcept {
    auto [l, v, r] = take_apart(std::move(t));
    if (!r) return {std::move(l), std::move(v)};
    auto [rest, max] = remove_max(std::move(r));
    return {join_avl(std::move(l), std::move(v), std::move(rest)), std::move(max)};
  }

  static owned merge(owned tl, owned tr) noexcept {
    if (!tl) return tr;
    auto [rest, max] = remove_max(std::move(tl));
    return join_avl(std::move(rest), std::move(max), std::move(tr));
  }
};

}  // namespace Tree::detail
