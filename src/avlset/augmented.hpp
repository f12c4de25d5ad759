// Augmented sets and maps: the sets and maps of tree.hpp and map.hpp, whose nodes keep their
// subtree's size and, in the augmented modules, a summary of their subtree's elements, such as a
// sum, a maximum or the first and last key.
//
// Each node computes what it keeps when it is built, from its children's and its own element.
// Every tree is built by the join (or the balanced build), so the algorithms are those of the
// plain modules, unchanged: the same results, shapes and calls of compare, with what the nodes
// keep right in every tree built. The members added here read it, in O(log n): the rank of a
// key, the element at a position, the cut at a position, the summary of a key range, and a
// filter that skips every subtree whose summary rules it out. Only these modules pay for it: a
// node of the plain modules keeps nothing more.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <utility>

#include <avlset/detail/avl_join.hpp>
#include <avlset/detail/execution.hpp>
#include <avlset/detail/join_algorithms.hpp>
#include <avlset/detail/summary.hpp>
#include <avlset/detail/summary_algorithms.hpp>
#include <avlset/map.hpp>
#include <avlset/memory.hpp>
#include <avlset/ordering.hpp>
#include <avlset/tree.hpp>

namespace Tree {

// A summary of elements, read by Aug::of from one element (for a map, from a key and its value,
// Read... being their types), combined by Aug::combine, which must be associative, with
// Aug::identity() as its identity. combine's arguments come in increasing order of the elements
// they summarise, so it need not be commutative.
template <class Aug, class... Read>
concept augmentation = requires(const typename Aug::value& a, const Read&... read) {
  requires std::copyable<typename Aug::value>;
  { Aug::of(read...) } -> std::convertible_to<typename Aug::value>;
  { Aug::combine(a, a) } -> std::convertible_to<typename Aug::value>;
  { Aug::identity() } -> std::convertible_to<typename Aug::value>;
};

namespace detail {

// The members that read sizes, over those of a plain module (Members): for a set or a map, whose
// nodes hold what Contents says (join_algorithms.hpp) and keep Summary. Below, n is the size of
// the set or map argument, and an element is what a node holds: a set's element, or a map's
// binding.
template <ordering Ord, memory_policy Memory, class Contents, class Summary, class Members>
struct sized_members : Members {
 private:
  // Named apart from the module's own key, element and binding, which these stand for.
  using sought = typename Contents::key;
  using held = typename Contents::entry;
  using handle = detail::tree<held, Memory, Summary>;
  using sized = sized_algorithms<Ord, Memory, Contents, Summary>;

 public:
  // How many elements are smaller than x (for a map, how many keys). O(log n) comparisons, no
  // allocation.
  static std::size_t rank(const sought& x, const handle& s) { return sized::rank(x, s); }

  // The element at position i in increasing order, counted from 0; none when i >= cardinal(s).
  // O(log n), no comparison; allocates only what copying the element does.
  static std::optional<held> nth(std::size_t i, const handle& s) {
    if (const held* found = sized::nth(i, s)) return *found;
    return std::nullopt;
  }

  // s cut at position i: its first i elements, and the others; usable as
  // `auto [first, rest]`. s itself is one of them when i is 0 or at least cardinal(s). O(log n);
  // allocates O(log n) nodes.
  struct split_at_result {
    handle first;
    handle rest;
  };
  static split_at_result split_at(std::size_t i, const handle& s) {
    auto [first, rest] = sized::split_at(join_avl, s, i);
    return {std::move(first), std::move(rest)};
  }
};

// The members that read Aug's summaries, over sized_members; Aug's value is read from each
// element (or binding) by Contents::summary_of.
template <ordering Ord, memory_policy Memory, class Contents, class Aug, class Members>
struct augmented_members
    : sized_members<Ord, Memory, Contents, aug_summary<Aug, Contents>, Members> {
 private:
  using sought = typename Contents::key;
  using handle = detail::tree<typename Contents::entry, Memory, aug_summary<Aug, Contents>>;
  using augmented = augmented_algorithms<Ord, Memory, Contents, Aug>;
  template <class Policy>
  using execution = execution_for<Memory, Policy>;

 public:
  using aug_value = typename Aug::value;

  // The summary of the whole of s; identity() when s is empty. O(1); allocates only what copying
  // the summary does.
  static aug_value aug_val(const handle& s) { return augmented::summary(s); }

  // The summary of the elements whose keys k satisfy lo <= k < hi; identity() when there are
  // none, lo >= hi included. O(log n) comparisons and calls of combine; no allocation of its own.
  static aug_value aug_range(const sought& lo, const sought& hi, const handle& s) {
    return augmented::range(lo, hi, s);
  }

  // The summary of the elements whose keys are smaller than x. O(log n) comparisons and calls of
  // combine; no allocation of its own.
  static aug_value aug_below(const sought& x, const handle& s) { return augmented::below(x, s); }

  // The elements e for which p(Aug's summary of e) holds, given that p(combine(a, b)) equals
  // p(a) || p(b): a subtree whose summary fails p is skipped unread. s itself when all are kept,
  // and every subtree that keeps all its elements shared. For k elements kept, O(k log(n/k + 1))
  // calls of p, of Aug::of and of the join; allocates O(k log(n/k + 1)) nodes. s is taken by
  // value, so that the walk holds its own reference even if p drops the caller's last one.
  template <class P>
  requires std::predicate<P&, const aug_value&>
  static handle aug_filter(P p, handle s) { return augmented::filter_gen(join_avl, p, s); }
  // The same with an execution policy first, as for filter: the same tree, its two halves run as
  // tasks wherever they are tall enough, so that p is called from several threads at once under
  // par and par_unseq. The member's cost, O(log^2 n) span.
  template <execution_policy Policy, class P>
  requires std::predicate<P&, const aug_value&>
  static handle aug_filter(Policy&&, P p, handle s) {
    using run = execution<Policy>;
    return run::run([&] { return augmented::template filter_gen<run>(join_avl, p, s); });
  }
};

}  // namespace detail

// The sets of tree.hpp whose nodes keep their subtree's size: every member of Make, with the same
// results, shapes and calls of compare, and cardinal in O(1), rank, nth and split_at. A node
// takes one size_t more than Make's. A set is a sized range.
template <ordering Ord, memory_policy Memory = sharable_memory>
struct Make_sized
    : detail::sized_members<Ord, Memory, detail::element_is_key<Ord>, detail::size_summary,
                            detail::set_members<Ord, Memory, detail::size_summary>> {};

// Make_sized, whose nodes keep besides Aug's summary of their subtree's elements, read by
// Aug::of(element): aug_val, aug_range, aug_below and aug_filter read it.
template <ordering Ord, class Aug, memory_policy Memory = sharable_memory>
requires augmentation<Aug, typename Ord::element>
struct Make_augmented
    : detail::augmented_members<
          Ord, Memory, detail::element_is_key<Ord>, Aug,
          detail::set_members<Ord, Memory, detail::aug_summary<Aug, detail::element_is_key<Ord>>>> {
};

// The maps of map.hpp whose nodes keep their subtree's size: every member of Make_map, and
// cardinal in O(1), rank (of a key), nth (a binding) and split_at.
template <ordering Ord, std::copy_constructible V, memory_policy Memory = sharable_memory>
struct Make_sized_map
    : detail::sized_members<Ord, Memory, detail::key_bound_to<Ord, V>, detail::size_summary,
                            detail::map_members<Ord, V, Memory, detail::size_summary>> {};

// Make_sized_map, whose nodes keep besides Aug's summary of their subtree's bindings, read by
// Aug::of(key, value); aug_range and aug_below take keys.
template <ordering Ord, std::copy_constructible V, class Aug,
          memory_policy Memory = sharable_memory>
requires augmentation<Aug, typename Ord::element, V>
struct Make_augmented_map
    : detail::augmented_members<
          Ord, Memory, detail::key_bound_to<Ord, V>, Aug,
          detail::map_members<Ord, V, Memory,
                              detail::aug_summary<Aug, detail::key_bound_to<Ord, V>>>> {
};

}  // namespace Tree
