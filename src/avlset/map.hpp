// Persistent ordered maps: the sets' trees, whose nodes hold a key bound to a value.
//
// A map is built on the same layers as a set and calls them the same way: the AVL join (layer 1)
// handed to the join-based algorithms (layer 2), which carry a node's binding along whole and
// read only its key. What is written here is what only a map has: the reading of a binding's key
// and value, the functions on values, and the walks that give bindings to them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <tuple>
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
#include <avlset/memory.hpp>
#include <avlset/ordering.hpp>

namespace Tree {

// A key and the value bound to it: what a map's node holds, and what iterating a map gives, as
// `for (const auto& [k, v] : m)`.
template <class K, class V>
struct binding {
  K key;
  V value;
  friend bool operator==(const binding&, const binding&) = default;
};

namespace detail {

// What a map's node holds: a binding, whose key is what the ordering orders.
template <ordering Ord, class V>
struct key_bound_to {
  using key = typename Ord::element;
  using entry = binding<key, V>;
  static constexpr const char* named = "key";
  static const key& key_of(const entry& e) noexcept { return e.key; }
  // An augmentation's summary of one binding.
  template <class Aug>
  static typename Aug::value summary_of(const entry& e) noexcept(noexcept(Aug::of(e.key,
                                                                                  e.value))) {
    return Aug::of(e.key, e.value);
  }
};

}  // namespace detail

// A pair of a key and a value, such as a std::map holds.
template <class T, class K, class V>
concept key_value_pair = requires(const T& pair) {
  requires std::tuple_size<T>::value == 2;
  { std::get<0>(pair) } -> std::convertible_to<const K&>;
  { std::get<1>(pair) } -> std::convertible_to<const V&>;
};

// What a map can be built from: bindings, or pairs of a key and a value.
template <class T, class K, class V>
concept binding_source = key_value_pair<T, K, V> || std::convertible_to<const T&, binding<K, V>>;

namespace detail {

// The members of a map module, whose nodes keep Summary of their subtrees (summary.hpp): nothing
// for Make_map below, a size or more for the modules of <avlset/augmented.hpp>, which add the
// members that read it.
template <ordering Ord, std::copy_constructible V, memory_policy Memory, class Summary>
struct map_members {
  using key = typename Ord::element;
  using value = V;
  using binding = Tree::binding<key, V>;
  // The handle: one pointer, compared by identity as a set is; a bidirectional range of bindings
  // in increasing order of their keys.
  using map = detail::tree<binding, Memory, Summary>;
  using tree_node = typename map::node_type;

 private:
  using contents = detail::key_bound_to<Ord, V>;
  using algorithms = detail::join_algorithms<Ord, Memory, contents, Summary>;
  using construction = detail::construction<Ord, Memory, contents, Summary>;
  // What a policy of <avlset/parallel.hpp> asks for, refused for memory that threads cannot share.
  template <class Policy>
  using execution = detail::execution_for<Memory, Policy>;

 public:
  // The empty map.
  static inline const map empty{};

  // O(1), no allocation.
  static bool is_empty(const map& m) noexcept { return !m; }

  // The map of k alone, bound to v. O(1); allocates one node.
  static map singleton(const key& k, const V& v) { return add(k, v, empty); }

  // The map of the listed bindings; of bindings of equal keys, the first listed stays. O(k log k)
  // for k bindings; allocates O(k log k) nodes, of which one per key stays.
  static map of(std::initializer_list<binding> bindings) {
    map m = empty;
    for (const binding& b : bindings) {
      if (!mem(b.key, m)) m = add(b.key, b.value, m);
    }
    return m;
  }

  // The map of r's bindings (or key-value pairs), in any order, equal keys allowed; of bindings
  // of equal keys, the first in r stays, as in of({...}). Sorts a copy of the bindings and builds
  // the balanced tree of them. O(k log k) comparisons for k bindings; allocates a copy of the
  // bindings (two when some keys are equal, or r can be read only once) and one node per key.
  // A forward range is read again when some keys are equal. Bindings that cannot be assigned are
  // sorted through pointers to them, always stably. A stable sort takes a buffer of up to k
  // bindings (or pointers) from the heap, and without one it is O(k log^2 k).
  template <std::ranges::input_range R>
  requires binding_source<std::ranges::range_value_t<R>, key, V>
  static map of(R&& r) { return construction::of(r, as_binding); }

  // The map of r's bindings (or key-value pairs), whose keys must be strictly increasing, built
  // balanced without a join once the order is checked: O(k) for k bindings, k nodes allocated
  // (and a copy of the bindings first, unless r is a random-access range of them). Throws
  // std::invalid_argument naming the first position whose key is not greater than the one
  // before it, having built and kept nothing.
  template <std::ranges::input_range R>
  requires binding_source<std::ranges::range_value_t<R>, key, V>
  static map of_sorted(R&& r) { return construction::of_sorted(r, as_binding); }

  // Whether k is bound. O(log n) comparisons, no allocation.
  static bool mem(const key& k, const map& m) { return stored(k, m) != nullptr; }

  // The value bound to k, or none. O(log n) comparisons; allocates only what copying the value
  // does.
  static std::optional<V> find(const key& k, const map& m) {
    if (const binding* b = stored(k, m)) return b->value;
    return std::nullopt;
  }

  // m with k bound to v, in place of any binding of k; the key stored is k as given.
  // O(log n); allocates O(log n) nodes.
  static map add(const key& k, const V& v, const map& m) {
    auto [below, found, above] = algorithms::split(detail::join_avl, m, k);
    return detail::join_avl(std::move(below), binding{k, v}, std::move(above));
  }

  // m without k's binding; m itself when k is unbound. O(log n); allocates O(log n) nodes, which
  // are dropped again when k is unbound.
  static map remove(const key& k, const map& m) {
    return algorithms::remove_gen(detail::join_avl, k, m);
  }

  // The bindings of m1 and of m2; for a key bound in both, m2's binding. An empty operand gives
  // the other one itself. O(m log(N/m + 1)) time and allocated nodes.
  static map union_(const map& m1, const map& m2) {
    return algorithms::union_gen(detail::join_avl, m1, m2);
  }

  // The bindings of m1 and of m2; a key bound in both is bound to f(k, v1, v2), k being m2's key
  // (which the binding keeps), v1 from m1 and v2 from m2, or dropped where f gives none. f is
  // called in increasing order of the keys. O(m log(N/m + 1)) time and allocated nodes, and a call
  // of f per key in both.
  template <class F>
  requires std::is_invocable_r_v<std::optional<V>, F&, const key&, const V&, const V&> static map
  union_with(F f, const map& m1, const map& m2) {
    auto combine = combining(f);
    return algorithms::union_with_gen(detail::join_avl, combine, m1, m2);
  }

  // The keys bound in both m1 and m2, each bound to f(k, v1, v2) under m2's key, or dropped where
  // f gives none. f is called as in union_with. O(m log(N/m + 1)) time and allocated nodes. The
  // maps are taken by value, so that the walk holds its own references even if f drops the caller's
  // last ones.
  template <class F>
  requires std::is_invocable_r_v<std::optional<V>, F&, const key&, const V&, const V&> static map
  inter_with(F f, map m1, map m2) {
    auto combine = combining(f);
    return algorithms::inter_with_gen(detail::join_avl, combine, m1, m2);
  }

  // The bindings of m1 whose key m2 does not bind; m1 itself when m2 is empty.
  // O(m log(N/m + 1)) time and allocated nodes.
  static map diff(const map& m1, const map& m2) {
    return algorithms::diff_gen(detail::join_avl, m1, m2);
  }

  // What changed from m1 to m2: removed, the bindings of m1 whose keys m2 does not bind; added,
  // those of m2 whose keys m1 does not bind; changed, those of m2 whose keys m1 binds to a value
  // that eq(v1, v2) says differs, v1 from m1. Where the two hold the very same node, that subtree
  // is skipped unread, and eq is not called on it: maps k changes apart cost O(k log n), with a
  // call of eq at each key of the paths those changes copied, never more than diff both ways. eq
  // is called in increasing key order.
  // Allocates the results' nodes and those of its splits. The maps are taken by value, as in
  // equal.
  struct changes_result {
    map removed;
    map added;
    map changed;
  };
  template <class Eq>
  requires std::predicate<Eq&, const V&, const V&>
  static changes_result changes(Eq eq, map m1, map m2) {
    auto differs = [&eq](const binding& b1, const binding& b2) {
      return !static_cast<bool>(eq(b1.value, b2.value));
    };
    auto found =
        algorithms::template changes_gen<std::optional<binding>>(detail::join_avl, differs, m1, m2);
    return {std::move(found.removed), std::move(found.added), std::move(found.changed)};
  }

  // Saving and loading in cereal archives, of any kind: binary, portable binary, JSON, XML. These
  // are defined in <avlset/cereal.hpp>, which a program that calls them includes, linking
  // avlset::cereal. What an archive holds is outside input: loading checks it all, and where it
  // is wrong (out of order, repeated, too short, a node that does not fit its place) throws
  // cereal::Exception naming what and where, having kept nothing. Loading reads each element
  // into a default-constructed one, as cereal's own containers do.
  //
  // m into archive, as its bindings in increasing order, each by its own serialization. O(n);
  // allocates only what the archive does.
  template <class Archive>
  static void save(Archive& archive, const map& m);
  // The map that save wrote, its bindings checked in order as they are read and then built
  // balanced: O(n) comparisons, n nodes, and a vector of them that grows as they are read.
  template <class Archive>
  static map load(Archive& archive);
  // What archive(...) takes to save m, or to load into it where it is not const, for a map
  // among the things a program archives: archive(Module::archived(m)). Saves and loads as save
  // and load do. O(1).
  static detail::archived_tree<detail::archiving<Ord, Memory, contents, Summary>, const map>
  archived(const map& m);
  static detail::archived_tree<detail::archiving<Ord, Memory, contents, Summary>, map> archived(
      map& m);
  // The versions, a range of maps, with every node written once, however many of them share
  // it: versions each a few changes from another take little more room than the largest alone.
  // O(N) for N distinct nodes, each written as its height, its binding, and for a child shared
  // with an earlier version, an index; allocates a table of the N nodes.
  template <class Archive, std::ranges::input_range Versions>
  static void save_versions(Archive& archive, Versions&& versions);
  // The versions that save_versions wrote, in order, sharing exactly the nodes the saved ones
  // shared, in the same shapes. Every node is checked before anything is built on it: its
  // children read before it, its height theirs plus one, their heights at most one apart, its
  // binding between theirs. O(N) comparisons and nodes for N nodes read.
  template <class Archive>
  static std::vector<map> load_versions(Archive& archive);

  // m with k's binding decided by f, which gets the current value, if any, and gives the new
  // one, stored under k as given, or none to unbind k; m itself when k is unbound and f gives none.
  // O(log n); allocates O(log n) nodes.
  template <class F>
  requires std::is_invocable_r_v<std::optional<V>, F&, const std::optional<V>&> static map update(
      const key& k, F f, map m) {
    auto [below, found, above] =
        algorithms::template split<std::optional<binding>>(detail::join_avl, m, k);
    std::optional<V> now = found ? std::optional<V>(std::move(found->value)) : std::nullopt;
    std::optional<V> next = f(now);
    if (next)
      return detail::join_avl(std::move(below), binding{k, std::move(*next)}, std::move(above));
    if (!found) return m;
    return algorithms::merge(detail::join_avl, std::move(below), std::move(above));
  }

  // The bindings for which p(k, v) holds, p called once on each in increasing key order; m itself
  // when p holds for all, and every subtree that keeps all its bindings shared. O(n) calls of p;
  // allocates O(log n) nodes for each run of bindings dropped. m is taken by value, as in iter.
  template <class P>
  requires std::predicate<P&, const key&, const V&>
  static map filter(P p, map m) {
    auto holds = on_binding(p);
    return algorithms::filter_gen(detail::join_avl, holds, m);
  }

  // (those for which p(k, v) holds, the others), p called once on each binding in increasing key
  // order; shares and allocates as filter does. O(n) calls of p.
  template <class P>
  requires std::predicate<P&, const key&, const V&>
  static std::pair<map, map> partition(P p, map m) {
    auto holds = on_binding(p);
    auto [in, out] = algorithms::partition_gen(detail::join_avl, holds, m);
    return {std::move(in), std::move(out)};
  }

  // Whether p(k, v) holds for every binding / for some, called in increasing key order up to the
  // first answer. O(n) calls of p at worst, no allocation.
  template <class P>
  requires std::predicate<P&, const key&, const V&>
  static bool for_all(P p, map m) {
    for (const binding& b : m)
      if (!p(b.key, b.value)) return false;
    return true;
  }
  template <class P>
  requires std::predicate<P&, const key&, const V&>
  static bool exists(P p, map m) {
    for (const binding& b : m)
      if (p(b.key, b.value)) return true;
    return false;
  }

  // The binding of the smallest / largest key; none for the empty map. O(log n); allocates only
  // what copying the binding does.
  static std::optional<binding> min_binding(const map& m) {
    if (!m) return std::nullopt;
    return *m.begin();
  }
  static std::optional<binding> max_binding(const map& m) {
    if (!m) return std::nullopt;
    return *--m.end();
  }

  // The bindings of keys below k, the value bound to k if any, and the bindings of keys above
  // k: usable as `auto [below, v, above]`. O(log n); allocates O(log n) nodes.
  struct split_result {
    map below;
    std::optional<V> value;
    map above;
  };
  static split_result split(const key& k, const map& m) {
    auto [below, found, above] =
        algorithms::template split<std::optional<binding>>(detail::join_avl, m, k);
    std::optional<V> value = found ? std::optional<V>(std::move(found->value)) : std::nullopt;
    return {std::move(below), std::move(value), std::move(above)};
  }

  // An iterator of m at its first binding whose key is not below k, or m.end(). O(log n)
  // comparisons, no allocation.
  static typename map::const_iterator lower_bound(const key& k, const map& m) {
    return map::const_iterator::at_first_where(
        m, [&k](const binding& b) { return detail::sign_of(Ord::compare(k, b.key)) <= 0; });
  }

  // The same keys, each bound to f(k, v) in place of v, in a tree of the same shape; f called
  // once on each binding in increasing key order. O(n); allocates n nodes. m is taken by value,
  // as in iter.
  template <class F>
  requires std::is_invocable_r_v<V, F&, const key&, const V&>
  static map map_values(F f, map m) {
    auto rebound = [&f](const binding& b) {
      return binding{b.key, static_cast<V>(f(b.key, b.value))};
    };
    return algorithms::mapped_gen(rebound, m);
  }

  // The forms that take an execution policy first, for union_, union_with, inter_with, diff,
  // filter, map_values, of and of_sorted: as for the sets (tree.hpp), the same map as the member
  // builds, with the calls of compare and of the functions given in another order, from several
  // threads at once under par and par_unseq. Each does its member's work, with the costs and
  // allocations its member states, spread over the threads, and besides, a task group per call
  // and a task per fork, which oneTBB allocates.
  // The member's cost, O(m log(N/m + 1)) work, O(log N log m) span.
  template <detail::execution_policy Policy>
  static map union_(Policy&&, const map& m1, const map& m2) {
    using run = execution<Policy>;
    return run::run([&] { return algorithms::template union_gen<run>(detail::join_avl, m1, m2); });
  }
  // The member's cost, O(m log(N/m + 1)) work, O(log N log m) span.
  template <detail::execution_policy Policy, class F>
  requires std::is_invocable_r_v<std::optional<V>, F&, const key&, const V&, const V&> static map
  union_with(Policy&&, F f, const map& m1, const map& m2) {
    using run = execution<Policy>;
    auto combine = combining(f);
    return run::run([&] {
      return algorithms::template union_with_gen<run>(detail::join_avl, combine, m1, m2);
    });
  }
  // The member's cost, O(m log(N/m + 1)) work, O(log N log m) span.
  template <detail::execution_policy Policy, class F>
  requires std::is_invocable_r_v<std::optional<V>, F&, const key&, const V&, const V&> static map
  inter_with(Policy&&, F f, map m1, map m2) {
    using run = execution<Policy>;
    auto combine = combining(f);
    return run::run([&] {
      return algorithms::template inter_with_gen<run>(detail::join_avl, combine, m1, m2);
    });
  }
  // The member's cost, O(m log(N/m + 1)) work, O(log N log m) span.
  template <detail::execution_policy Policy>
  static map diff(Policy&&, const map& m1, const map& m2) {
    using run = execution<Policy>;
    return run::run([&] { return algorithms::template diff_gen<run>(detail::join_avl, m1, m2); });
  }
  // The member's cost, O(n) work, O(log^2 n) span.
  template <detail::execution_policy Policy, class P>
  requires std::predicate<P&, const key&, const V&>
  static map filter(Policy&&, P p, map m) {
    using run = execution<Policy>;
    auto holds = on_binding(p);
    return run::run(
        [&] { return algorithms::template filter_gen<run>(detail::join_avl, holds, m); });
  }
  // The member's cost, O(n) work, O(log n) span.
  template <detail::execution_policy Policy, class F>
  requires std::is_invocable_r_v<V, F&, const key&, const V&>
  static map map_values(Policy&&, F f, map m) {
    using run = execution<Policy>;
    auto rebound = [&f](const binding& b) {
      return binding{b.key, static_cast<V>(f(b.key, b.value))};
    };
    return run::run([&] { return algorithms::template mapped_gen<run>(rebound, m); });
  }
  // The member's cost, O(k log k) work for k pairs, sorted by a merge sort whose halves and
  // merges are tasks, between the copy and a buffer of k bindings besides (default-constructed,
  // or the bindings moved into it when they cannot be). O(log^3 k) span where r is a sized
  // random-access range, its bindings can be default-constructed and no two keys are equal; else
  // O(k), for one thread copies r, or moves the copy into the buffer, or drops all but the first
  // binding of each key.
  template <detail::execution_policy Policy, std::ranges::input_range R>
  requires binding_source<std::ranges::range_value_t<R>, key, V>
  static map of(Policy&&, R&& r) {
    using run = execution<Policy>;
    using construction_by = detail::construction<Ord, Memory, contents, Summary, run>;
    return run::run([&] { return construction_by::of(r, as_binding); });
  }
  // The member's cost, O(k) work for k pairs; the check, the build and the copy, where the member
  // makes one, run in halves as tasks. O(log k) span, but O(k) where one thread copies r: where r
  // is not a sized random-access range, or its bindings cannot be default-constructed. Throws as
  // the member does, naming the first position out of order, but may compare keys beyond it
  // first.
  template <detail::execution_policy Policy, std::ranges::input_range R>
  requires binding_source<std::ranges::range_value_t<R>, key, V>
  static map of_sorted(Policy&&, R&& r) {
    using run = execution<Policy>;
    using construction_by = detail::construction<Ord, Memory, contents, Summary, run>;
    return run::run([&] { return construction_by::of_sorted(r, as_binding); });
  }

  // Whether m1 and m2 bind the same keys (by compare), with values that eq(v1, v2) finds
  // equal, stopping at the first difference; the same tree is equal to itself without a call of
  // eq, whatever eq says of its values. O(1) when they are the same tree, else
  // O(n1 + n2) at worst; no allocation for balanced trees. The maps are taken by value, so that
  // the walk holds its own references even if eq or cmp drops the caller's last ones.
  template <class Eq>
  requires std::predicate<Eq&, const V&, const V&>
  static bool equal(Eq eq, map m1, map m2) {
    if (m1 == m2) return true;
    return compare_walks(m1, m2, [&eq](const V& v1, const V& v2) { return eq(v1, v2) ? 0 : 1; }) ==
           0;
  }

  // The three-way order of m1 and m2 by their bindings in increasing key order, each binding
  // ordered by its key, then by cmp(v1, v2), whose sign is read as compare's; as an int. As
  // equal.
  template <class Cmp>
  requires std::is_invocable_v<Cmp&, const V&, const V&> &&
      signed_comparison_result<std::invoke_result_t<Cmp&, const V&, const V&>>
  static int compare(Cmp cmp, map m1, map m2) {
    if (m1 == m2) return 0;
    return compare_walks(m1, m2,
                         [&cmp](const V& v1, const V& v2) { return detail::sign_of(cmp(v1, v2)); });
  }

  // The number of bindings. O(n), recursion depth O(log n), no allocation; O(1) in the modules
  // whose nodes keep their subtree's size.
  static std::size_t cardinal(const map& m) noexcept { return detail::node_count(m); }

  // A map built one binding at a time, as Set::builder builds a set: add, remove and update as
  // the members do, the nodes it alone holds changed in place, those it shares copied on its
  // first change to them, and the same rules for failures and threads. Of keys or values whose
  // copies may throw, only a builder that shares nothing changes in place. Should update's
  // function, or a copy, reach back into the builder, the change is made as the members make it,
  // on the map it left.
  class builder {
   public:
    // Empty, or starting from m, whose nodes it shares. O(1), no allocation.
    builder() noexcept = default;
    explicit builder(map m) noexcept : held_(std::move(m)) {}

    // Binds k to v, in place of any binding of k: whether k was unbound. O(log n); allocates the
    // new binding's node and the copies of nodes it shares, as Set::builder's add.
    bool add(const key& k, const V& v) {
      if (held_.in_place()) {
        typename held::path way;
        const bool bound = held_.search(k, way) != nullptr;
        const auto before = held_.changes();
        map fresh = detail::node_of_height(1, map(), binding{k, v}, map());
        if (held_.changes() == before) {
          held_.put(way, std::move(fresh));
          return !bound;
        }
        // The copies reached back into the builder: the change is made on what they left.
      }
      auto [below, found, above] = algorithms::split(detail::join_avl, held_.built(), k);
      held_.replace(detail::join_avl(std::move(below), binding{k, v}, std::move(above)));
      return !found;
    }
    // Unbinds k: whether it was bound. O(log n); allocates only copies of nodes it shares.
    bool remove(const key& k) {
      if (held_.in_place()) {
        typename held::path way;
        if (held_.search(k, way) == nullptr) return false;
        held_.erase(way);
        return true;
      }
      return held_.replace(map_members::remove(k, held_.built()));
    }
    // k's binding decided by f, as the member update decides it. O(log n).
    template <class F>
    requires std::is_invocable_r_v<std::optional<V>, F&, const std::optional<V>&> void update(
        const key& k, F f) {
      if (held_.in_place()) {
        typename held::path way;
        const binding* found = held_.search(k, way);
        const auto before = held_.changes();
        std::optional<V> next = f(found ? std::optional<V>(found->value) : std::nullopt);
        map fresh =
            next ? detail::node_of_height(1, map(), binding{k, std::move(*next)}, map()) : map();
        if (held_.changes() == before) {
          if (fresh) {
            held_.put(way, std::move(fresh));
          } else if (found) {
            held_.erase(way);
          }
        } else if (fresh) {  // f or a copy reached back into the builder
          held_.replace(map_members::add(k, fresh->value.value, held_.built()));
        } else {
          held_.replace(map_members::remove(k, held_.built()));
        }
        return;
      }
      held_.replace(map_members::update(k, std::move(f), held_.built()));
    }
    // Whether k is bound. O(log n) comparisons, no allocation.
    bool mem(const key& k) const { return map_members::mem(k, held_.built()); }
    // The map built so far, an ordinary map, which later changes leave as it is. O(1), no
    // allocation.
    map persistent() const noexcept { return held_.hand_out(); }

   private:
    using held = detail::tree_builder<Ord, Memory, contents, Summary>;

    held held_;
  };

  // The bindings in increasing order of their keys. O(n); allocates the vector.
  static std::vector<binding> bindings(const map& m) {
    std::vector<binding> all;
    all.reserve(cardinal(m));
    for (const binding& b : m)
      all.push_back(b);
    return all;
  }

  // Calls f(k, v) on each binding in increasing order of the keys. O(n) calls of f, no
  // allocation of its own. m is taken by value, so that the walk holds its own reference even if
  // f drops the caller's last one.
  template <class F>
  requires std::is_invocable_v<F&, const key&, const V&>
  static void iter(F f, map m) {
    for (const binding& b : m)
      f(b.key, b.value);
  }

  // f(k_n, v_n, ... f(k_1, v_1, acc)) over the bindings in increasing order of the keys; acc
  // itself for the empty map. O(n) calls of f, no allocation of its own; m is taken by value, as
  // in iter.
  template <class F, class Acc>
  requires std::is_invocable_r_v<Acc, F&, const key&, const V&, Acc>
  static Acc fold(F f, map m, Acc acc) {
    for (const binding& b : m)
      acc = f(b.key, b.value, std::move(acc));
    return acc;
  }

 private:
  // A binding of a range as it is, where it is one; anything else as a new binding.
  static constexpr auto as_binding = []<class T>(const T& x) -> decltype(auto) {
    if constexpr (std::derived_from<T, binding>) {
      return static_cast<const binding&>(x);
    } else if constexpr (key_value_pair<T, key, V>) {
      return binding{static_cast<key>(std::get<0>(x)), static_cast<V>(std::get<1>(x))};
    } else {
      return static_cast<binding>(x);
    }
  };

  // Walks both in increasing key order: the first nonzero of the keys' order, then of
  // values(v1, v2); then the shorter one first.
  template <class Values>
  static int compare_walks(const map& m1, const map& m2, Values values) {
    detail::tree_walk<binding, Memory, Summary> a(m1), b(m2);
    for (; !a.done() && !b.done(); a.next(), b.next()) {
      const binding& x = a.current();
      const binding& y = b.current();
      if (const int c = detail::sign_of(Ord::compare(x.key, y.key)); c != 0) return c;
      if (const int c = values(x.value, y.value); c != 0) return c;
    }
    return static_cast<int>(!a.done()) - static_cast<int>(!b.done());
  }

  // p(k, v) as the layer below asks it of a binding.
  template <class P>
  static auto on_binding(P& p) {
    return [&p](const binding& b) { return static_cast<bool>(p(b.key, b.value)); };
  }

  // f(k, v1, v2) as the layer below combines two bindings of one key: k is m2's key, which the
  // binding kept carries.
  template <class F>
  static auto combining(F& f) {
    return [&f](const binding& b1, const binding& b2) -> std::optional<binding> {
      std::optional<V> v = f(b2.key, b1.value, b2.value);
      if (!v) return std::nullopt;
      return binding{b2.key, std::move(*v)};
    };
  }

  // The binding of k in m, or null: a walk down one path.
  static const binding* stored(const key& k, const map& m) {
    for (const map* t = &m; *t;) {
      auto [l, b, r] = detail::take_apart_for_search(*t);
      const int c = detail::sign_of(Ord::compare(k, b.key));
      if (c == 0) return &b;
      t = c < 0 ? &l : &r;
    }
    return nullptr;
  }
};

}  // namespace detail

// The persistent ordered maps from Ord's elements (the keys) to V, balanced by the AVL join, their
// nodes allocated and counted as Memory says. Below, n is the size of the map argument (n1, n2
// those of m1, m2, with m = min(n1, n2) and N = max(n1, n2)); every operation is persistent and
// shares with its arguments every subtree it does not walk into. The members are
// detail::map_members' above.
template <ordering Ord, std::copy_constructible V, memory_policy Memory = sharable_memory>
struct Make_map : detail::map_members<Ord, V, Memory, detail::no_summary> {};

}  // namespace Tree
