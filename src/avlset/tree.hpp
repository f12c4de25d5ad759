// Persistent ordered sets: immutable AVL trees that share nodes freely.
//
// Every set operation is built on one primitive, the join of a left tree, a key and a right tree
// whose elements are all smaller, respectively greater, than the key. The code has three layers,
// one header each, and each calls only the ones below it:
//   1. nodes and the AVL join, the only layer that knows about balance (detail/node.hpp,
//      detail/avl_join.hpp);
//   2. the join-based algorithms: split, merge, insertion, removal, union, intersection and
//      difference, generic over the join they are given (detail/join_algorithms.hpp), and the
//      building of a balanced tree from a range, by sorting (detail/construction.hpp);
//   3. the set module Make<Ord, Memory>, which hands the AVL join to the generic algorithms
//      (this header), and the map module beside it (map.hpp).
// Layers 1 and 2 live in Tree::detail: they are internals, reachable by tests. How nodes are
// allocated and counted is the memory policy's business (memory.hpp).
//
// Sets never change once built, so every operation leaves its arguments intact and shares with
// them every subtree it does not walk into.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <avlset/detail/archiving.hpp>
#include <avlset/detail/avl_join.hpp>
#include <avlset/detail/construction.hpp>
#include <avlset/detail/execution.hpp>
#include <avlset/detail/join_algorithms.hpp>
#include <avlset/detail/node.hpp>
#include <avlset/detail/tree_builder.hpp>
#include <avlset/failure.hpp>
#include <avlset/memory.hpp>
#include <avlset/ordering.hpp>

namespace Tree {

namespace detail {

// The members of a set module, whose nodes keep Summary of their subtrees (summary.hpp): nothing
// for Make below, a size or more for the modules of <avlset/augmented.hpp>, which add the members
// that read it.
template <ordering Ord, memory_policy Memory, class Summary>
struct set_members {
  using element = typename Ord::element;
  using tree = detail::tree<element, Memory, Summary>;
  using tree_node = typename tree::node_type;

 private:
  using contents = detail::element_is_key<Ord>;
  using algorithms = detail::join_algorithms<Ord, Memory, contents, Summary>;
  using construction = detail::construction<Ord, Memory, contents, Summary>;
  // What a policy of <avlset/parallel.hpp> asks for, refused for memory that threads cannot share.
  template <class Policy>
  using execution = detail::execution_for<Memory, Policy>;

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

  // The set of r's elements, in any order, duplicates allowed; of equal ones, the first in r
  // stays, as in of({...}). Sorts a copy of the elements and builds the balanced tree of them,
  // keeping the first of each run of equal ones. O(k log k) comparisons for k elements; allocates
  // a copy of the elements (two when some are equal, or r can be read only once) and one node per
  // element kept. A forward range is read again when some elements are equal. Elements that
  // cannot be assigned are sorted through pointers to them, always stably: one copy and k
  // pointers. A stable sort takes a buffer of up to k elements (or pointers) from the heap, and
  // without one it is O(k log^2 k).
  template <std::ranges::input_range R>
  requires std::convertible_to < std::ranges::range_reference_t<R>,
  const element& > static tree of(R&& r) { return construction::of(r, as_element); }

  // The set of the elements of r, which must be strictly increasing, built balanced without a
  // join once the order is checked: O(k) for k elements, k nodes allocated (and a copy of the
  // elements first, unless r is a random-access range of them). Throws std::invalid_argument naming
  // the first position whose element is not greater than the one before it, having built and kept
  // nothing.
  template <std::ranges::input_range R>
  requires std::convertible_to < std::ranges::range_reference_t<R>,
  const element& > static tree of_sorted(R&& r) { return construction::of_sorted(r, as_element); }

  // The forms that take an execution policy first, as the standard parallel algorithms do, for
  // union_, inter, diff, filter, partition, of and of_sorted; <avlset/parallel.hpp> gives the
  // policies. std::execution::seq runs the member above. par and par_unseq run its two recursive
  // halves as tasks on oneTBB wherever the trees are tall enough, and build the very tree that the
  // member builds, of the same shape and surviving elements; only the order of the calls of
  // compare and of the functions given changes, so these must be safe to call from several
  // threads at once.
  // A failure on any task reaches the caller as for the member, once the others have stopped,
  // with every set as it was. Each does the work of its member, spread over the threads: the same
  // comparisons and the same nodes allocated (from the pools of the threads that build them), and
  // besides, a task group per call and a task per fork, which oneTBB allocates.
  // The member's cost, O(m log(N/m + 1)) work, O(log N log m) span.
  template <detail::execution_policy Policy>
  static tree union_(Policy&&, const tree& s1, const tree& s2) {
    using run = execution<Policy>;
    return run::run([&] { return algorithms::template union_gen<run>(detail::join_avl, s1, s2); });
  }
  // The member's cost, O(m log(N/m + 1)) work, O(log N log m) span.
  template <detail::execution_policy Policy>
  static tree inter(Policy&&, const tree& s1, const tree& s2) {
    using run = execution<Policy>;
    return run::run([&] { return algorithms::template inter_gen<run>(detail::join_avl, s1, s2); });
  }
  // The member's cost, O(m log(N/m + 1)) work, O(log N log m) span.
  template <detail::execution_policy Policy>
  static tree diff(Policy&&, const tree& s1, const tree& s2) {
    using run = execution<Policy>;
    return run::run([&] { return algorithms::template diff_gen<run>(detail::join_avl, s1, s2); });
  }
  // The member's cost, O(n) work, O(log^2 n) span.
  template <detail::execution_policy Policy, class P>
  requires std::predicate<P&, const element&>
  static tree filter(Policy&&, P p, tree s) {
    using run = execution<Policy>;
    return run::run([&] { return algorithms::template filter_gen<run>(detail::join_avl, p, s); });
  }
  // The member's cost, O(n) work, O(log^2 n) span.
  template <detail::execution_policy Policy, class P>
  requires std::predicate<P&, const element&>
  static std::pair<tree, tree> partition(Policy&&, P p, tree s) {
    using run = execution<Policy>;
    auto [in, out] =
        run::run([&] { return algorithms::template partition_gen<run>(detail::join_avl, p, s); });
    return {std::move(in), std::move(out)};
  }
  // The member's cost, O(k log k) work for k elements, sorted by a merge sort whose halves and
  // merges are tasks, between the copy and a buffer of k elements besides (default-constructed,
  // or the elements moved into it when they cannot be). O(log^3 k) span where r is a sized
  // random-access range, its elements can be default-constructed and no two are equal; else O(k),
  // for one thread copies r, or moves the copy into the buffer, or drops all but the first of
  // equal ones.
  template <detail::execution_policy Policy, std::ranges::input_range R>
  requires std::convertible_to < std::ranges::range_reference_t<R>,
  const element& > static tree of(Policy&&, R&& r) {
    using run = execution<Policy>;
    using construction_by = detail::construction<Ord, Memory, contents, Summary, run>;
    return run::run([&] { return construction_by::of(r, as_element); });
  }
  // The member's cost, O(k) work for k elements; the check, the build and the copy, where the
  // member makes one, run in halves as tasks. O(log k) span, but O(k) where one thread copies r:
  // where r is not a sized random-access range, or its elements cannot be default-constructed.
  // Throws as the member does, naming the first position out of order, but may compare elements
  // beyond it first.
  template <detail::execution_policy Policy, std::ranges::input_range R>
  requires std::convertible_to < std::ranges::range_reference_t<R>,
  const element& > static tree of_sorted(Policy&&, R&& r) {
    using run = execution<Policy>;
    using construction_by = detail::construction<Ord, Memory, contents, Summary, run>;
    return run::run([&] { return construction_by::of_sorted(r, as_element); });
  }

  // The number of elements. O(n), recursion depth O(log n), no allocation; O(1) in the modules
  // whose nodes keep their subtree's size.
  static std::size_t cardinal(const tree& s) noexcept { return detail::node_count(s); }

  // The elements in increasing order. O(n); allocates the vector.
  static std::vector<element> elements(const tree& s) {
    std::vector<element> xs;
    xs.reserve(cardinal(s));
    iter([&xs](const element& x) { xs.push_back(x); }, s);
    return xs;
  }

  // The smallest element; none for the empty set. O(log n); allocates only what copying the
  // element does, as max_elt and find.
  static std::optional<element> min_elt(const tree& s) { return outermost(s, &tree_node::left); }
  // The largest element; none for the empty set. O(log n).
  static std::optional<element> max_elt(const tree& s) { return outermost(s, &tree_node::right); }

  // The element of s equal to x, as stored (not x itself); none when there is none. O(log n)
  // comparisons, no recursion.
  static std::optional<element> find(const element& x, const tree& s) {
    if (const element* found = stored(x, s)) return *found;
    return std::nullopt;
  }

  // Whether s holds an element equal to x. O(log n) comparisons, no recursion, no allocation.
  static bool mem(const element& x, const tree& s) { return stored(x, s) != nullptr; }

  // s cut at x: the elements below x, whether s holds an element equal to x (which goes into
  // neither part), and the elements above x. O(log n) comparisons and allocated nodes.
  struct split_result {
    tree below;
    bool present;
    tree above;
  };
  static split_result split(const element& x, const tree& s) {
    auto [below, present, above] = algorithms::split(detail::join_avl, s, x);
    return {std::move(below), present, std::move(above)};
  }

  // An iterator of s at its first element not below x, or s.end(). O(log n) comparisons, no
  // allocation: the iterator holds its path in place for any balanced tree.
  static typename tree::const_iterator lower_bound(const element& x, const tree& s) {
    return tree::const_iterator::at_first_where(
        s, [&x](const element& v) { return detail::sign_of(Ord::compare(x, v)) <= 0; });
  }
  // An iterator of s at its first element above x, or s.end(). As lower_bound.
  static typename tree::const_iterator upper_bound(const element& x, const tree& s) {
    return tree::const_iterator::at_first_where(
        s, [&x](const element& v) { return detail::sign_of(Ord::compare(x, v)) < 0; });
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

  // What changed from s1 to s2: removed, the elements of s1 that s2 lacks (s1 \ s2), and
  // added, those of s2 that s1 lacks (s2 \ s1). Where the two hold the very same node, that
  // subtree is skipped unread: versions k adds and removes apart cost O(k log n), since they share
  // all but the paths those changed; never more than diff both ways, O(m log(N/m + 1)). The calls
  // of compare are its own, not diff's. Allocates the results' nodes and those of its splits.
  struct changes_result {
    tree removed;
    tree added;
  };
  static changes_result changes(const tree& s1, const tree& s2) {
    auto never = [](const element&, const element&) { return false; };
    auto found = algorithms::template changes_gen<bool>(detail::join_avl, never, s1, s2);
    return {std::move(found.removed), std::move(found.added)};
  }

  // Saving and loading in cereal archives, of any kind: binary, portable binary, JSON, XML. These
  // are defined in <avlset/cereal.hpp>, which a program that calls them includes, linking
  // avlset::cereal. What an archive holds is outside input: loading checks it all, and where it
  // is wrong (out of order, repeated, too short, a node that does not fit its place) throws
  // cereal::Exception naming what and where, having kept nothing. Loading reads each element
  // into a default-constructed one, as cereal's own containers do.
  //
  // s into archive, as its elements in increasing order, each by its own serialization. O(n);
  // allocates only what the archive does.
  template <class Archive>
  static void save(Archive& archive, const tree& s);
  // The set that save wrote, its elements checked in order as they are read and then built
  // balanced: O(n) comparisons, n nodes, and a vector of them that grows as they are read.
  template <class Archive>
  static tree load(Archive& archive);
  // What archive(...) takes to save s, or to load into it where it is not const, for a set
  // among the things a program archives: archive(Module::archived(s)). Saves and loads as save
  // and load do. O(1).
  static detail::archived_tree<detail::archiving<Ord, Memory, contents, Summary>, const tree>
  archived(const tree& s);
  static detail::archived_tree<detail::archiving<Ord, Memory, contents, Summary>, tree> archived(
      tree& s);
  // The versions, a range of sets, with every node written once, however many of them share
  // it: versions each a few changes from another take little more room than the largest alone.
  // O(N) for N distinct nodes, each written as its height, its element, and for a child shared
  // with an earlier version, an index; allocates a table of the N nodes.
  template <class Archive, std::ranges::input_range Versions>
  static void save_versions(Archive& archive, Versions&& versions);
  // The versions that save_versions wrote, in order, sharing exactly the nodes the saved ones
  // shared, in the same shapes. Every node is checked before anything is built on it: its
  // children read before it, its height theirs plus one, their heights at most one apart, its
  // element between theirs. O(N) comparisons and nodes for N nodes read.
  template <class Archive>
  static std::vector<tree> load_versions(Archive& archive);

  // Whether every element of s1 is in s2. Builds the whole difference, with no early exit:
  // the cost and allocation of diff.
  static bool subset(const tree& s1, const tree& s2) { return is_empty(diff(s1, s2)); }

  // Whether s1 and s2 share no element; stops at the first one they share. The recursion of
  // inter, with its splits, but no result built: at most inter's time.
  static bool disjoint(const tree& s1, const tree& s2) {
    return algorithms::disjoint_gen(detail::join_avl, s1, s2);
  }

  // Whether s1 and s2 hold the same elements, by compare: at once when they are the same tree,
  // else a walk of both in step that stops at the first difference. O(n1 + n2) at worst, no
  // allocation.
  static bool equal(const tree& s1, const tree& s2) { return s1 == s2 || compare(s1, s2) == 0; }

  // The order of s1 and s2 by their elements in increasing order, the first difference deciding
  // and a set before any that extends it: negative, zero or positive. As equal.
  static int compare(const tree& s1, const tree& s2) {
    if (s1 == s2) return 0;
    detail::tree_walk<element, Memory, Summary> a(s1), b(s2);
    for (; !a.done() && !b.done(); a.next(), b.next()) {
      const int c = detail::sign_of(Ord::compare(a.current(), b.current()));
      if (c != 0) return c;
    }
    return static_cast<int>(!a.done()) - static_cast<int>(!b.done());
  }

  // The elements for which p holds, p called once on each in increasing order; s itself when p
  // holds for all, and every subtree that keeps all its elements shared. O(n) calls of p;
  // allocates O(log n) nodes per run of elements dropped, at most O(n). s is taken by value, as
  // in fold, so that the walk holds its own reference even if p drops the caller's last one.
  template <class P>
  requires std::predicate<P&, const element&>
  static tree filter(P p, tree s) { return algorithms::filter_gen(detail::join_avl, p, s); }

  // (those for which p holds, the others), p called once on each element in increasing order;
  // shares as filter does. O(n) calls of p.
  template <class P>
  requires std::predicate<P&, const element&>
  static std::pair<tree, tree> partition(P p, tree s) {
    auto [in, out] = algorithms::partition_gen(detail::join_avl, p, s);
    return {std::move(in), std::move(out)};
  }

  // Whether p holds for every element, called in increasing order up to the first for which it
  // does not. O(n) calls of p at worst, recursion depth O(log n), no allocation. s is taken by
  // value, as in fold.
  template <class P>
  requires std::predicate<P&, const element&>
  static bool for_all(P p, tree s) { return for_all_from(p, s); }

  // Whether p holds for some element, called in increasing order up to the first for which it
  // does. As for_all.
  template <class P>
  requires std::predicate<P&, const element&>
  static bool exists(P p, tree s) {
    auto fails = [&p](const element& x) { return !static_cast<bool>(p(x)); };
    return !for_all_from(fails, s);
  }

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

  // A set built one element at a time: add and remove as the members do, on a set the builder
  // holds, and persistent() hands out an ordinary set of it. Every tree it yields is the one the
  // same sequence of add and remove would build from the same start: the same shape, the same
  // elements kept, the same calls of compare. The nodes it alone holds it changes in place; one
  // it shares, with the set it started from or one it handed out, it copies on its first change
  // to it. A failure in compare, in a copy of an element or in an allocation leaves the builder
  // as it was before that call, and every set it handed out intact. A builder is used by one
  // thread at a time; the sets it yields are shared as any other.
  //
  // Of elements whose copies may throw, only a builder that shares nothing changes in place; a
  // builder that shares nodes makes each change as the members do, copying its path. Should a
  // copy of x reach back into the builder, the change is made as the members make it, on the set
  // the copy left; a change made so works on the set as the call found it, and what the user's
  // code it calls does to the builder meanwhile is replaced by its result. compare, which the
  // search runs, must not use the builder.
  class builder {
   public:
    // Empty, or starting from s, whose nodes it shares, so that s stays as it is. O(1), no
    // allocation.
    builder() noexcept = default;
    explicit builder(tree s) noexcept : held_(std::move(s)) {}

    // Adds x, unless an element equal to x is there already, which stays: whether x was added.
    // O(log n). Allocates x's node; one that shares nodes also copies those it changes, O(log n)
    // at most, and keeps twelve blocks for each level of its tree put aside for those copies.
    bool add(const element& x) {
      if (held_.in_place()) {
        typename held::path way;
        if (held_.search(x, way)) return false;
        const auto before = held_.changes();
        tree fresh = detail::node_of_height(1, tree(), x, tree());
        if (held_.changes() == before) {
          held_.put(way, std::move(fresh));
          return true;
        }
        // The copy of x reached back into the builder: the change is made on what it left.
      }
      return held_.replace(set_members::add(x, held_.built()));
    }
    // Removes the element equal to x: whether there was one. O(log n); allocates only the copies
    // of nodes it shares, as add.
    bool remove(const element& x) {
      if (held_.in_place()) {
        typename held::path way;
        if (!held_.search(x, way)) return false;
        held_.erase(way);
        return true;
      }
      return held_.replace(set_members::remove(x, held_.built()));
    }
    // Whether an element equal to x is there. O(log n) comparisons, no allocation.
    bool mem(const element& x) const { return set_members::mem(x, held_.built()); }
    // The set built so far, an ordinary set, which later changes leave as it is: the builder
    // shares its nodes from then on. O(1), no allocation.
    tree persistent() const noexcept { return held_.hand_out(); }

   private:
    using held = detail::tree_builder<Ord, Memory, contents, Summary>;

    held held_;
  };

  // The text form of a set, not written yet: always fails with "todo Q 1.3".
  static std::string to_string(const tree& /*s*/) { throw Failure("todo Q 1.3"); }

 private:
  static constexpr auto as_element = [](const element& x) -> const element& { return x; };

  // The element equal to x in s, or null: a walk down one path.
  static const element* stored(const element& x, const tree& s) {
    for (const tree* t = &s; *t;) {
      auto [l, v, r] = detail::take_apart_for_search(*t);
      const int c = detail::sign_of(Ord::compare(x, v));
      if (c == 0) return &v;
      t = c < 0 ? &l : &r;
    }
    return nullptr;
  }

  static std::optional<element> outermost(const tree& s, const tree tree_node::*side) {
    if (!s) return std::nullopt;
    const tree* t = &s;
    while ((**t).*side)
      t = &((**t).*side);
    return (*t)->value;
  }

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

  template <class P>
  static bool for_all_from(P& p, const tree& s) {
    for (const tree* t = &s; *t; t = &(*t)->right) {
      if (!for_all_from(p, (*t)->left) || !p((*t)->value)) return false;
    }
    return true;
  }
};

}  // namespace detail

// The persistent ordered sets of Ord's elements, balanced by the AVL join, their nodes allocated
// and counted as Memory says (memory.hpp: by default, sets that may be shared between threads).
// Below, n is the size of the set argument (n1, n2 those of s1, s2, with m = min(n1, n2) and
// N = max(n1, n2)); every operation is persistent and shares with its arguments every subtree it
// does not walk into. The members are detail::set_members' above.
template <ordering Ord, memory_policy Memory = sharable_memory>
struct Make : detail::set_members<Ord, Memory, detail::no_summary> {};

}  // namespace Tree
