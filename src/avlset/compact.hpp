// Compact persistent ordered sets: the join-based sets with their bottom in sorted leaves.
//
// Make_compact<Ord, Memory> has the members of Make, with the same results and the same rule of
// which of two equal elements stays, on trees whose top is binary AVL nodes and whose bottom
// subtrees of up to leaf_capacity elements are each one immutable sorted array, shared between
// versions as nodes are. A lookup reads a few nodes and one leaf, and a set takes little more room
// than its elements. Union, intersection, difference, split, filter and the parallel forms are
// the generic join-based algorithms of tree.hpp, run through the compact trees' own join
// (detail/compact_join.hpp), which sees a leaf as the balanced tree of its elements; their bounds
// are those of Make. The shapes and heights of the trees, and the order of the calls of compare,
// are their own, not Make's, and a tree's nodes are not offered to read.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <avlset/detail/archiving.hpp>
#include <avlset/detail/compact_algorithms.hpp>
#include <avlset/detail/compact_builder.hpp>
#include <avlset/detail/compact_join.hpp>
#include <avlset/detail/compact_tree.hpp>
#include <avlset/detail/construction.hpp>
#include <avlset/detail/execution.hpp>
#include <avlset/detail/join_algorithms.hpp>
#include <avlset/failure.hpp>
#include <avlset/memory.hpp>
#include <avlset/ordering.hpp>

namespace Tree {

// The most elements a leaf of E holds: about 512 bytes of them, and at least 16 (an even number,
// so that two leaves and the element between them are always more than one leaf holds). On sets
// of 10^6 random int64_t, 512 bytes took 0.7 to 0.85 of 256 bytes' time on lookups, union_, inter
// and diff and 0.7 on building by add. 1024 bytes measured 0.7 to 1.0 of 512's on the same, but a
// change to a version copies the whole leaf it falls in, twice the bytes; 512 keeps what a node
// adds per element below a byte, and the copy of a change to one block of 8 cache lines.
template <class E>
inline constexpr std::size_t leaf_capacity = std::clamp<std::size_t>(512 / sizeof(E) / 2 * 2, 16,
                                                                     128);

namespace detail {

template <class T>
struct compact_build {
  using tree = T;
  template <class Execution, std::random_access_iterator It, class Project = std::identity>
  static tree build(It first, It last, const Project& project = {}) {
    return compact_balance<T>::template build<Execution>(
        first, static_cast<std::size_t>(last - first), project);
  }
};

template <ordering Ord, memory_policy Memory, std::size_t Capacity>
struct compact_members {
  // At least 16, so that several leaves hold more than 7 elements each, at which the build gives
  // all its leaves one height; even, so that two leaves and an element are more than one leaf
  // holds; at most 1024, for the steps on small trees gather pointers to four leaves' worth on
  // the stack.
  static_assert(Capacity >= 16 && Capacity % 2 == 0 && Capacity <= 1024,
                "a leaf capacity must be even, from 16 to 1024");
  using element = typename Ord::element;
  using tree = compact_tree<element, Memory, Capacity>;

 private:
  using contents = element_is_key<Ord>;
  using algorithms = join_algorithms<Ord, Memory, contents, no_summary, tree>;
  using search = compact_search<Ord, contents, tree>;
  using balance = compact_balance<tree>;
  template <class Execution = sequential>
  using construction_by =
      construction<Ord, Memory, contents, no_summary, Execution, compact_build<tree>>;
  template <class Policy>
  using execution = execution_for<Memory, Policy>;
  static constexpr compact_join<Ord, contents> join{};

  static tree settled(tree t) { return balance::settled(std::move(t)); }

 public:
  // The empty set.
  static inline const tree empty{};

  // O(1), no allocation.
  static bool is_empty(const tree& s) noexcept { return !s; }

  // The set of x alone, one leaf. O(1); allocates one leaf.
  static tree singleton(const element& x) { return add(x, empty); }

  // The set of the listed elements; of equal ones, the first listed stays. Sorted and built as
  // of(r) is: O(k log k) for k elements.
  static tree of(std::initializer_list<element> xs) {
    return construction_by<>::of(xs, as_element);
  }

  // The set of r's elements, in any order, duplicates allowed; of equal ones, the first in r
  // stays. Sorts a copy of the elements and builds full leaves of them under a balanced top.
  // O(k log k) comparisons for k elements; allocates the copy (two when some are equal) and about
  // k / leaf_capacity leaves and as many nodes.
  template <std::ranges::input_range R>
  requires std::convertible_to < std::ranges::range_reference_t<R>,
  const element& > static tree of(R&& r) { return construction_by<>::of(r, as_element); }

  // The set of the elements of r, which must be strictly increasing: full leaves under a balanced
  // top, O(k) for k elements. Throws std::invalid_argument naming the first position whose element
  // is not greater than the one before it, having built and kept nothing.
  template <std::ranges::input_range R>
  requires std::convertible_to < std::ranges::range_reference_t<R>,
  const element& > static tree of_sorted(R&& r) {
    return construction_by<>::of_sorted(r, as_element);
  }

  // The parallel forms, as Make's: the same tree as the member, the halves as tasks.
  template <execution_policy Policy>
  static tree union_(Policy&&, const tree& s1, const tree& s2) {
    using run = execution<Policy>;
    return settled(run::run([&] { return algorithms::template union_gen<run>(join, s1, s2); }));
  }
  template <execution_policy Policy>
  static tree inter(Policy&&, const tree& s1, const tree& s2) {
    using run = execution<Policy>;
    return settled(run::run([&] { return algorithms::template inter_gen<run>(join, s1, s2); }));
  }
  template <execution_policy Policy>
  static tree diff(Policy&&, const tree& s1, const tree& s2) {
    using run = execution<Policy>;
    return settled(run::run([&] { return algorithms::template diff_gen<run>(join, s1, s2); }));
  }
  template <execution_policy Policy, class P>
  requires std::predicate<P&, const element&>
  static tree filter(Policy&&, P p, tree s) {
    using run = execution<Policy>;
    return settled(run::run([&] { return algorithms::template filter_gen<run>(join, p, s); }));
  }
  template <execution_policy Policy, class P>
  requires std::predicate<P&, const element&>
  static std::pair<tree, tree> partition(Policy&&, P p, tree s) {
    using run = execution<Policy>;
    auto [in, out] = run::run([&] { return algorithms::template partition_gen<run>(join, p, s); });
    return {settled(std::move(in)), settled(std::move(out))};
  }
  template <execution_policy Policy, std::ranges::input_range R>
  requires std::convertible_to < std::ranges::range_reference_t<R>,
  const element& > static tree of(Policy&&, R&& r) {
    using run = execution<Policy>;
    return run::run([&] { return construction_by<run>::of(r, as_element); });
  }
  template <execution_policy Policy, std::ranges::input_range R>
  requires std::convertible_to < std::ranges::range_reference_t<R>,
  const element& > static tree of_sorted(Policy&&, R&& r) {
    using run = execution<Policy>;
    return run::run([&] { return construction_by<run>::of_sorted(r, as_element); });
  }

  // The number of elements. O(1), no allocation: every node keeps its subtree's size.
  static std::size_t cardinal(const tree& s) noexcept { return s.size(); }

  // The elements in increasing order. O(n); allocates the vector.
  static std::vector<element> elements(const tree& s) {
    return std::vector<element>(s.begin(), s.end());
  }

  // The smallest element; none for the empty set. O(log n).
  static std::optional<element> min_elt(const tree& s) {
    if (!s) return std::nullopt;
    return *s.begin();
  }
  // The largest element; none for the empty set. O(log n).
  static std::optional<element> max_elt(const tree& s) {
    if (!s) return std::nullopt;
    return *std::prev(s.end());
  }

  // The element of s equal to x, as stored; none when there is none. O(log n) comparisons.
  static std::optional<element> find(const element& x, const tree& s) {
    if (const element* found = search::stored(x, s)) return *found;
    return std::nullopt;
  }
  // Whether s holds an element equal to x. O(log n) comparisons, no allocation.
  static bool mem(const element& x, const tree& s) { return search::stored(x, s) != nullptr; }

  // s cut at x, as Make's split. O(log n); copies at most a leaf on either side.
  struct split_result {
    tree below;
    bool present;
    tree above;
  };
  static split_result split(const element& x, const tree& s) {
    auto [below, present, above] = algorithms::split(join, s, x);
    return {settled(std::move(below)), present, settled(std::move(above))};
  }

  // An iterator of s at its first element not below x, or s.end(). O(log n), no allocation.
  static typename tree::const_iterator lower_bound(const element& x, const tree& s) {
    return tree::const_iterator::at_first_where(
        s, [&x](const element& v) { return sign_of(Ord::compare(x, v)) <= 0; });
  }
  // An iterator of s at its first element above x, or s.end(). As lower_bound.
  static typename tree::const_iterator upper_bound(const element& x, const tree& s) {
    return tree::const_iterator::at_first_where(
        s, [&x](const element& v) { return sign_of(Ord::compare(x, v)) < 0; });
  }

  // s with x; s itself when it holds an element equal to x, which stays. O(log n): copies the
  // leaf x goes into, or splits it in two when it is full, and the nodes above it.
  static tree add(const element& x, const tree& s) {
    if (auto added = search::inserted(x, s)) return settled(std::move(*added));
    return s;
  }

  // s without its element equal to x; s itself when there is none. O(log n): copies the leaf x
  // is in, joined with a neighbour where it is left small, and the nodes above it.
  static tree remove(const element& x, const tree& s) {
    if (auto rest = search::template removed<algorithms>(join, x, s))
      return settled(std::move(*rest));
    return s;
  }

  // As Make's: where both hold equal elements, s2's is kept; an empty operand gives the other.
  // O(m log(N/m + 1)).
  static tree union_(const tree& s1, const tree& s2) {
    return settled(algorithms::union_gen(join, s1, s2));
  }
  static tree inter(const tree& s1, const tree& s2) {
    return settled(algorithms::inter_gen(join, s1, s2));
  }
  static tree diff(const tree& s1, const tree& s2) {
    return settled(algorithms::diff_gen(join, s1, s2));
  }

  // What changed from s1 to s2, as Make's: subtrees and leaves the two share are skipped.
  struct changes_result {
    tree removed;
    tree added;
  };
  static changes_result changes(const tree& s1, const tree& s2) {
    auto never = [](const element&, const element&) { return false; };
    auto found = algorithms::template changes_gen<bool>(join, never, s1, s2);
    return {settled(std::move(found.removed)), settled(std::move(found.added))};
  }

  static bool subset(const tree& s1, const tree& s2) { return is_empty(diff(s1, s2)); }
  static bool disjoint(const tree& s1, const tree& s2) {
    return algorithms::disjoint_gen(join, s1, s2);
  }

  // Whether s1 and s2 hold the same elements, by compare: at once for the same tree, else a walk
  // of both in step. O(n1 + n2) at worst, no allocation.
  static bool equal(const tree& s1, const tree& s2) { return s1 == s2 || compare(s1, s2) == 0; }
  // The order of s1 and s2 by their elements in increasing order, as Make's.
  static int compare(const tree& s1, const tree& s2) {
    if (s1 == s2) return 0;
    auto a = s1.begin(), b = s2.begin();
    for (; a != s1.end() && b != s2.end(); ++a, ++b) {
      const int c = sign_of(Ord::compare(*a, *b));
      if (c != 0) return c;
    }
    return static_cast<int>(a != s1.end()) - static_cast<int>(b != s2.end());
  }

  // As Make's: p once on each element in increasing order; s itself when p holds for all.
  template <class P>
  requires std::predicate<P&, const element&>
  static tree filter(P p, tree s) { return settled(algorithms::filter_gen(join, p, s)); }
  template <class P>
  requires std::predicate<P&, const element&>
  static std::pair<tree, tree> partition(P p, tree s) {
    auto [in, out] = algorithms::partition_gen(join, p, s);
    return {settled(std::move(in)), settled(std::move(out))};
  }

  // As Make's, over the elements in increasing order; s is held for the walk.
  template <class P>
  requires std::predicate<P&, const element&>
  static bool for_all(P p, tree s) {
    for (const element& x : s)
      if (!p(x)) return false;
    return true;
  }
  template <class P>
  requires std::predicate<P&, const element&>
  static bool exists(P p, tree s) {
    for (const element& x : s)
      if (p(x)) return true;
    return false;
  }
  template <class F, class Acc>
  requires std::is_invocable_r_v<Acc, F&, const element&, Acc>
  static Acc fold(F f, tree s, Acc acc) {
    for_each_run(s, [&](const element* first, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i)
        acc = f(first[i], std::move(acc));
    });
    return acc;
  }
  template <class F>
  requires std::is_invocable_v<F&, const element&>
  static void iter(F f, tree s) {
    for_each_run(s, [&](const element* first, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i)
        f(first[i]);
    });
  }

  // Saving and loading in cereal archives, as Make's: defined in <avlset/cereal.hpp>, which a
  // program that calls them includes, linking avlset::cereal. One set is saved as Make's is, so
  // that a set saved by either module loads as a set of the other. What an archive holds is
  // outside input: loading checks it all, and where it is wrong (out of order, repeated, too
  // short, a block that does not fit its place) throws cereal::Exception naming what and where,
  // having kept nothing. Loading reads each element into a default-constructed one.
  //
  // s into archive, as its size, then its elements in increasing order, each by its own
  // serialization. O(n); allocates only what the archive does.
  template <class Archive>
  static void save(Archive& archive, const tree& s);
  // The set that save wrote, Make's or this module's: its elements checked in order as they are
  // read, then built as of_sorted builds, in full leaves. O(n) comparisons, about n / leaf
  // capacity leaves and as many nodes, and a vector of the elements that grows as they are read.
  template <class Archive>
  static tree load(Archive& archive);
  // What archive(...) takes to save s, or to load into it where it is not const, for a set among
  // the things a program archives: archive(Module::archived(s)). Saves and loads as save and load
  // do. O(1).
  static archived_tree<compact_archiving<Ord, Memory, Capacity>, const tree> archived(
      const tree& s);
  static archived_tree<compact_archiving<Ord, Memory, Capacity>, tree> archived(tree& s);
  // The versions, a range of sets, with every block written once, however many of them share it:
  // versions each a few changes from another take little more room than the largest alone. O(N)
  // for N distinct blocks: a leaf written as its elements, a node as the heights it keeps for its
  // children, its element and, for a child shared with an earlier version, an index; allocates a
  // table of the N blocks.
  template <class Archive, std::ranges::input_range Versions>
  static void save_versions(Archive& archive, Versions&& versions);
  // The versions that save_versions wrote, in order, sharing exactly the blocks the saved ones
  // shared, in the same shapes and at the same heights. Every block is checked before anything is
  // built on it: a leaf's elements strictly increasing, 1 to a leaf's capacity of them; a node's
  // children read before it, standing at the heights it keeps for them, at most one apart, more
  // than a leaf's worth of elements under it, its element between theirs. O(N) comparisons and
  // blocks for N blocks read, and a table of them.
  template <class Archive>
  static std::vector<tree> load_versions(Archive& archive);

  // A set built one element at a time, as Make's builder: add and remove as the members do, on a
  // set the builder holds, and persistent() hands out an ordinary set of it. Every tree it yields
  // is the one the same calls of the members build from the same start, with the same calls of
  // compare. Where it alone holds the leaf a change falls in and the nodes above it, and the
  // change keeps the shape, it changes the leaf in place; otherwise, as where it shares them with
  // the set it started from or one it handed out, it makes the change as the member does, and
  // holds the new path alone from then on. A failure in compare, in a copy of an element or in an
  // allocation leaves the builder as it was before that call, and every set it handed out
  // intact. A builder is used by one thread at a time; the sets it yields are shared as any
  // other. Elements whose moves may throw are never changed in place. Code that a copy of an
  // element or a destructor runs may use the builder, as in Make's; compare and the elements'
  // moves may not.
  class builder {
   public:
    // Empty, or starting from s, whose blocks it shares, so that s stays as it is. O(1), no
    // allocation.
    builder() noexcept = default;
    explicit builder(tree s) noexcept : held_(std::move(s)) {}

    // Adds x, unless an element equal to x is there already, which stays: whether x was added.
    // O(log n) comparisons. In place, it copies x once and moves the leaf's elements after it
    // over, allocating only where the leaf needs the next size class; else it allocates as add.
    bool add(const element& x) {
      typename held::way way;
      if (held_.search(x, way)) return false;
      if (held_.can_put(way)) {
        const auto before = held_.changes();
        element fresh(x);
        if (held_.changes() == before) {
          held_.put(way, std::move(fresh));
          return true;
        }
        // The copy of x reached back into the builder: the change is made on what it left.
        const tree now = held_.built();
        return held_.replace(compact_members::add(x, now));
      }
      const tree now = held_.built();
      return held_.replace(settled(*search::inserted_by(way.guide(), x, now)));
    }
    // Removes the element equal to x: whether there was one. O(log n) comparisons. In place, it
    // moves the leaf's elements after it over, allocating only where the leaf then fits a smaller
    // size class; else it allocates as remove.
    bool remove(const element& x) {
      typename held::way way;
      if (!held_.search(x, way)) return false;
      if (held_.can_erase(way)) {
        held_.erase(way);
        return true;
      }
      const tree now = held_.built();
      return held_.replace(
          settled(*search::template removed_by<algorithms>(join, way.guide(), now)));
    }
    // Whether an element equal to x is there. O(log n) comparisons, no allocation.
    bool mem(const element& x) const { return compact_members::mem(x, held_.built()); }
    // The set built so far, an ordinary set, which later changes leave as it is: the builder
    // shares its blocks from then on. O(1), no allocation.
    tree persistent() const noexcept { return held_.hand_out(); }

   private:
    using held = compact_tree_builder<Ord, contents, tree>;

    held held_;
  };

  // The text form of a set, not written yet: always fails with "todo Q 1.3".
  static std::string to_string(const tree& /*s*/) { throw Failure("todo Q 1.3"); }

 private:
  static constexpr auto as_element = [](const element& x) -> const element& { return x; };
};

}  // namespace detail

// The compact persistent ordered sets of Ord's elements: Make's members and results, on trees
// with sorted leaves at the bottom (see the top of this header). Memory as for Make.
template <ordering Ord, memory_policy Memory = sharable_memory>
struct Make_compact : detail::compact_members<Ord, Memory, leaf_capacity<typename Ord::element>> {};

}  // namespace Tree
