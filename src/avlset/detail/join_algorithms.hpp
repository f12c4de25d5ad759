// The join-based algorithms: split, merge, insertion, removal, union, intersection and
// difference. They know nothing of balance: every tree they build comes out of the join they are
// handed (but for mapped_gen, which keeps the shape it is given), and only split compares, always
// with the sought key first. Nor do they know what a node holds beyond its key: a set's node holds
// its element, which is its own key, and a map's a key bound to a value; the algorithms carry what
// a node holds along whole.
#pragma once

#include <algorithm>
#include <concepts>
#include <optional>
#include <tuple>
#include <utility>

#include <avlset/detail/execution.hpp>
#include <avlset/detail/node.hpp>
#include <avlset/memory.hpp>
#include <avlset/ordering.hpp>

namespace Tree::detail {

// A join: (left tree, key, right tree) to the tree of their elements in order, given that every
// element of the left tree is smaller than the key and every element of the right one greater.
template <class Join, class T>
concept join_for = requires(const Join& join, T l, const typename T::value_type& k, T r) {
  { join(std::move(l), k, std::move(r)) } -> std::same_as<T>;
};

// What a set's node holds: its element, which is its own key.
template <ordering Ord>
struct element_is_key {
  using key = typename Ord::element;
  using entry = key;
  static constexpr const char* named = "element";
  static const key& key_of(const entry& e) noexcept { return e; }
  // An augmentation's summary of one element.
  template <class Aug>
  static typename Aug::value summary_of(const entry& e) noexcept(noexcept(Aug::of(e))) {
    return Aug::of(e);
  }
};

// Contents says what a node holds (entry) and how its key is read (key_of), the key being what Ord
// orders; Summary, what a node keeps of its subtree (summary.hpp), which the nodes compute as the
// join builds them. Below, an element is what a node holds.
//
// Tree is the kind of tree they run on: the binary trees of node.hpp by default, or the compact
// trees of compact_tree.hpp, whose leaves the join and take_apart see as the trees they stand for.
// A join may also know how to finish a step on small trees at once, where walking them element by
// element would cost more (leaf_union and the like below); the binary trees' join does not.
template <ordering Ord, memory_policy Memory = sharable_memory,
          class Contents = element_is_key<Ord>, class Summary = no_summary,
          class Tree = detail::tree<typename Contents::entry, Memory, Summary>>
struct join_algorithms {
  using key = typename Contents::key;
  using element = typename Contents::entry;
  using tree = Tree;

  // What split says of the element whose key equals the one sought: whether there was one
  // (bool), or the element itself (std::optional<element>), which a caller that combines two
  // equal elements needs.
  template <class Found = bool>
  struct split_result {
    tree left;    // the elements whose keys are smaller than the key
    Found found;  // the element whose key equals it, if any; it is in neither tree
    tree right;   // the elements whose keys are greater
  };

  struct max_removed {
    tree rest;
    element max;
  };

  struct partition_result {
    tree in;   // the elements for which the predicate holds
    tree out;  // the others
  };

  struct changes_found {
    tree removed;  // the elements of the first tree whose keys the second does not hold
    tree added;    // the elements of the second tree whose keys the first does not hold
    tree changed;  // the elements of the second whose keys the first holds with an element that
                   // differs, as the caller says
  };

  // Cuts t at x along one downward path, rejoining what it cuts off on either side.
  //
  // Here, in remove_max_elt and in merge, a tree taken by value is one the caller is done with.
  // Moved in, its nodes that nothing else shares are taken apart without counting their subtrees
  // again (taken_apart, node.hpp) and freed as soon as the step that took them apart ends, and
  // the next allocations reuse their blocks while they are still in the cache.
  template <class Found = bool, join_for<tree> Join>
  static split_result<Found> split(const Join& join, tree t, const key& x) {
    if (!t) return {tree(), Found(), tree()};
    auto [l, v, r] = take_apart(std::move(t));
    const int c = sign_of(Ord::compare(x, Contents::key_of(v)));
    if (c == 0) return {std::move(l), found_as<Found>(v), std::move(r)};
    if (c < 0) {
      auto [ll, found, lr] = split<Found>(join, std::move(l), x);
      return {std::move(ll), std::move(found), join(std::move(lr), v, std::move(r))};
    }
    auto [rl, found, rr] = split<Found>(join, std::move(r), x);
    return {join(std::move(l), v, std::move(rl)), std::move(found), std::move(rr)};
  }

  template <join_for<tree> Join>
  static max_removed remove_max_elt(const Join& join, tree t) {
    if (!t) throw_failure("arbre vide");
    auto [l, v, r] = take_apart(std::move(t));
    if (!r) return {std::move(l), v};
    auto [rest, max] = remove_max_elt(join, std::move(r));
    return {join(std::move(l), v, std::move(rest)), std::move(max)};
  }

  // Concatenation: every element of tl is smaller than every element of tr.
  template <join_for<tree> Join>
  static tree merge(const Join& join, tree tl, tree tr) {
    if (!tl) return tr;
    auto [rest, max] = remove_max_elt(join, std::move(tl));
    return join(std::move(rest), max, std::move(tr));
  }

  // An element already present stays, and t itself is returned.
  template <join_for<tree> Join>
  static tree add_gen(const Join& join, const element& x, tree t) {
    auto [l, found, r] = split(join, t, Contents::key_of(x));
    if (found) return t;
    return join(std::move(l), x, std::move(r));
  }

  template <join_for<tree> Join>
  static tree remove_gen(const Join& join, const key& x, tree t) {
    auto [l, found, r] = split(join, t, x);
    if (found) return merge(join, std::move(l), std::move(r));
    return t;
  }

  // The divide-and-conquer algorithms below recurse into two halves that share nothing, run by
  // Execution (execution.hpp): one after the other, the left one first, unless a parallel one is
  // given. The halves read t2's (or t's) children through it, since a lambda cannot capture a
  // structured binding in every compiler this builds with.

  // Divides t1 by the root elements of t2, so that where both hold equal elements, t2's is kept.
  template <class Execution = sequential, join_for<tree> Join>
  static tree union_gen(const Join& join, tree t1, tree t2) {
    if (!t1) return t2;
    if (!t2) return t1;
    if constexpr (requires { join.leaf_union(t1, t2); }) {
      if (auto done = join.leaf_union(t1, t2)) return std::move(*done);
    }
    const element& k2 = root_of(t2);
    const int height = smaller_height(t1, t2);
    auto cut = split(join, std::move(t1), Contents::key_of(k2));
    auto [tl, tr] = Execution::both(
        height, [&] { return union_gen<Execution>(join, std::move(cut.left), left_of(t2)); },
        [&] { return union_gen<Execution>(join, std::move(cut.right), right_of(t2)); });
    return join(std::move(tl), k2, std::move(tr));
  }

  // Where both hold equal elements, t2's is kept.
  template <class Execution = sequential, join_for<tree> Join>
  static tree inter_gen(const Join& join, tree t1, const tree& t2) {
    if (!t1 || !t2) return tree();
    if constexpr (requires { join.leaf_inter(t1, t2); }) {
      if (auto done = join.leaf_inter(t1, t2)) return std::move(*done);
    }
    const element& k2 = root_of(t2);
    const int height = smaller_height(t1, t2);
    auto cut = split(join, std::move(t1), Contents::key_of(k2));
    auto [tl, tr] = Execution::both(
        height, [&] { return inter_gen<Execution>(join, std::move(cut.left), left_of(t2)); },
        [&] { return inter_gen<Execution>(join, std::move(cut.right), right_of(t2)); });
    if (cut.found) return join(std::move(tl), k2, std::move(tr));
    return merge(join, std::move(tl), std::move(tr));
  }

  template <class Execution = sequential, join_for<tree> Join>
  static tree diff_gen(const Join& join, tree t1, const tree& t2) {
    if (!t1) return tree();
    if (!t2) return t1;
    if constexpr (requires { join.leaf_diff(t1, t2); }) {
      if (auto done = join.leaf_diff(t1, t2)) return std::move(*done);
    }
    const element& k2 = root_of(t2);
    const int height = smaller_height(t1, t2);
    auto cut = split(join, std::move(t1), Contents::key_of(k2));
    auto [tl, tr] = Execution::both(
        height, [&] { return diff_gen<Execution>(join, std::move(cut.left), left_of(t2)); },
        [&] { return diff_gen<Execution>(join, std::move(cut.right), right_of(t2)); });
    return merge(join, std::move(tl), std::move(tr));
  }

  // What changed from t1 to t2: divides t1 by the root elements of t2, as diff does, but a
  // subtree that both trees hold, the very same node, is skipped unread, for it holds the same
  // elements in both. So versions that share all but a few paths cost in proportion to those
  // paths, and never more than diff in both directions. Versions that share their nodes share
  // the keys at their roots, mostly, where the split at each root key takes one comparison and
  // hands back the subtrees unchanged, still shared. For each key in both, differs(e1, e2) is
  // called once the left half is done, in increasing order of the keys, where the two elements
  // are in different nodes; Found is bool where no call of differs is wanted, and changed then
  // stays empty.
  template <class Found, join_for<tree> Join, class Differs>
  static changes_found changes_gen(const Join& join, Differs& differs, tree t1, const tree& t2) {
    if (t1 == t2) return {};
    if (!t1) return {tree(), t2, tree()};
    if (!t2) return {std::move(t1), tree(), tree()};
    auto [l2, k2, r2] = take_apart(t2);
    auto cut = split<Found>(join, std::move(t1), Contents::key_of(k2));
    changes_found left = changes_gen<Found>(join, differs, std::move(cut.left), l2);
    bool differ = false;
    if constexpr (!std::same_as<Found, bool>) {
      if (cut.found) differ = differs(*cut.found, k2);
    }
    changes_found right = changes_gen<Found>(join, differs, std::move(cut.right), r2);
    tree removed = merge(join, std::move(left.removed), std::move(right.removed));
    tree added = cut.found ? merge(join, std::move(left.added), std::move(right.added))
                           : join(std::move(left.added), k2, std::move(right.added));
    tree changed = differ ? join(std::move(left.changed), k2, std::move(right.changed))
                          : merge(join, std::move(left.changed), std::move(right.changed));
    return {std::move(removed), std::move(added), std::move(changed)};
  }

  // The elements of t1 and t2, where for each key in both, combine(e1, e2), e1 from t1 and e2
  // from t2, gives the element kept or none, which drops the key. combine is called once the left
  // half is done: in increasing order of the keys when the halves run one after the other.
  template <class Execution = sequential, join_for<tree> Join, class Combine>
  static tree union_with_gen(const Join& join, Combine& combine, tree t1, tree t2) {
    if (!t1) return t2;
    if (!t2) return t1;
    const element& k2 = root_of(t2);
    const int height = smaller_height(t1, t2);
    auto cut = split<std::optional<element>>(join, std::move(t1), Contents::key_of(k2));
    std::optional<element> kept;
    auto [tl, tr] = Execution::both(
        height,
        [&] {
          tree left = union_with_gen<Execution>(join, combine, std::move(cut.left), t2->left);
          if (cut.found) combined_into(kept, combine, *cut.found, t2->value);
          return left;
        },
        [&] { return union_with_gen<Execution>(join, combine, std::move(cut.right), t2->right); });
    if (!cut.found) return join(std::move(tl), k2, std::move(tr));
    if (kept) return join(std::move(tl), *kept, std::move(tr));
    return merge(join, std::move(tl), std::move(tr));
  }

  // The keys in both t1 and t2, each with the element combine(e1, e2) gives, or dropped where it
  // gives none; combine is called as in union_with_gen.
  template <class Execution = sequential, join_for<tree> Join, class Combine>
  static tree inter_with_gen(const Join& join, Combine& combine, tree t1, const tree& t2) {
    if (!t1 || !t2) return tree();
    const element& k2 = root_of(t2);
    const int height = smaller_height(t1, t2);
    auto cut = split<std::optional<element>>(join, std::move(t1), Contents::key_of(k2));
    std::optional<element> kept;
    auto [tl, tr] = Execution::both(
        height,
        [&] {
          tree left = inter_with_gen<Execution>(join, combine, std::move(cut.left), t2->left);
          if (cut.found) combined_into(kept, combine, *cut.found, t2->value);
          return left;
        },
        [&] { return inter_with_gen<Execution>(join, combine, std::move(cut.right), t2->right); });
    if (kept) return join(std::move(tl), *kept, std::move(tr));
    return merge(join, std::move(tl), std::move(tr));
  }

  // Whether t1 and t2 share no element: the recursion of intersection, stopping at the first
  // element found in both, and building no result.
  template <join_for<tree> Join>
  static bool disjoint_gen(const Join& join, tree t1, const tree& t2) {
    if (!t1 || !t2) return true;
    auto [l2, k2, r2] = take_apart(t2);
    auto [l1, found, r1] = split(join, std::move(t1), Contents::key_of(k2));
    return !found && disjoint_gen(join, std::move(l1), l2) && disjoint_gen(join, std::move(r1), r2);
  }

  // The elements of t for which p holds, p called once on each in increasing order. A subtree
  // that keeps all its elements is shared, t itself included.
  template <class Execution = sequential, join_for<tree> Join, class P>
  static tree filter_gen(const Join& join, P& p, const tree& t) {
    if (!t) return t;
    if constexpr (requires { join.leaf_filter(p, t); }) {
      if (auto done = join.leaf_filter(p, t)) return std::move(*done);
    }
    read_ahead(t);
    bool keep = false;
    auto [kept_left, kept_right] = Execution::both(
        height(t),
        [&] {
          tree left = filter_gen<Execution>(join, p, left_of(t));
          keep = p(value_of(t));
          return left;
        },
        [&] { return filter_gen<Execution>(join, p, right_of(t)); });
    return filtered(join, t, keep, std::move(kept_left), std::move(kept_right));
  }

  // What a filter leaves of t, given what it left of t's subtrees and whether t's element stays:
  // t itself where it dropped nothing.
  template <join_for<tree> Join>
  static tree filtered(const Join& join, const tree& t, bool keep, tree kept_left,
                       tree kept_right) {
    if (!keep) return merge(join, std::move(kept_left), std::move(kept_right));
    return whole_or_joined(join, t, std::move(kept_left), std::move(kept_right));
  }

  // The tree of t's shape and heights, each element e replaced by f(e), f called once on each
  // once the left half is done: in increasing order when the halves run one after the other. f must
  // keep e's key, so that the order holds; no join is needed.
  template <class Execution = sequential, class F>
  static tree mapped_gen(F& f, const tree& t) {
    if (!t) return t;
    take_apart(t);  // its children on their way into the cache
    std::optional<element> replaced;
    auto [left, right] = Execution::both(
        t->height,
        [&] {
          tree mapped_left = mapped_gen<Execution>(f, t->left);
          replaced.emplace(f(t->value));
          return mapped_left;
        },
        [&] { return mapped_gen<Execution>(f, t->right); });
    return node_of_height(t->height, std::move(left), *replaced, std::move(right));
  }

  // filter_gen's result and the rest, from one call of p on each element.
  template <class Execution = sequential, join_for<tree> Join, class P>
  static partition_result partition_gen(const Join& join, P& p, const tree& t) {
    if (!t) return {t, t};
    if constexpr (requires { join.leaf_partition(p, t); }) {
      if (auto done = join.leaf_partition(p, t))
        return {std::move(done->first), std::move(done->second)};
    }
    read_ahead(t);
    bool in = false;
    auto [left, right] = Execution::both(
        height(t),
        [&] {
          partition_result parts = partition_gen<Execution>(join, p, left_of(t));
          in = p(value_of(t));
          return parts;
        },
        [&] { return partition_gen<Execution>(join, p, right_of(t)); });
    auto& [left_in, left_out] = left;
    auto& [right_in, right_out] = right;
    if (in) {
      return {whole_or_joined(join, t, std::move(left_in), std::move(right_in)),
              merge(join, std::move(left_out), std::move(right_out))};
    }
    return {merge(join, std::move(left_in), std::move(right_in)),
            whole_or_joined(join, t, std::move(left_out), std::move(right_out))};
  }

 private:
  // combine(e1, e2), emplaced rather than assigned: an element need not be assignable.
  template <class Combine>
  static void combined_into(std::optional<element>& kept, Combine& combine, const element& e1,
                            const element& e2) {
    if (std::optional<element> c = combine(e1, e2)) kept.emplace(std::move(*c));
  }

  // t's root element, with its children on their way into the cache.
  static const element& root_of(const tree& t) noexcept {
    read_ahead(t);
    return value_of(t);
  }

  static int smaller_height(const tree& t1, const tree& t2) noexcept {
    return std::min(height(t1), height(t2));
  }

  template <class Found>
  static Found found_as(const element& v) {
    if constexpr (std::same_as<Found, bool>) {
      return true;
    } else {
      return Found(v);
    }
  }

  // t itself when its root keeps both its subtrees as they were, else their join around it.
  template <join_for<tree> Join>
  static tree whole_or_joined(const Join& join, const tree& t, tree l, tree r) {
    if (l == left_of(t) && r == right_of(t)) return t;
    return join(std::move(l), value_of(t), std::move(r));
  }
};

}  // namespace Tree::detail
