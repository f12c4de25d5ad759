// The join-based algorithms: split, merge, insertion, removal, union, intersection and
// difference. They know nothing of balance: every tree they build comes out of the join they are
// handed (but for mapped_gen, which keeps the shape it is given), and only split compares, always
// with the sought key first. Nor do they know what a node holds beyond its key: a set's node holds
// its element, which is its own key, and a map's a key bound to a value; the algorithms carry what
// a node holds along whole.
#pragma once

#include <concepts>
#include <optional>
#include <utility>

#include <avlset/detail/node.hpp>
#include <avlset/failure.hpp>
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
};

// Contents says what a node holds (entry) and how its key is read (key_of), the key being what Ord
// orders. Below, an element is what a node holds.
template <ordering Ord, memory_policy Memory = sharable_memory,
          class Contents = element_is_key<Ord>>
struct join_algorithms {
  using key = typename Contents::key;
  using element = typename Contents::entry;
  using tree = detail::tree<element, Memory>;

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

  // Cuts t at x along one downward path, rejoining what it cuts off on either side.
  //
  // Here and below, a tree taken by value is one the caller is done with: moved in, its nodes
  // that nothing else shares are freed as soon as the call returns, and the next allocations
  // reuse their blocks while they are still in the cache.
  template <class Found = bool, join_for<tree> Join>
  static split_result<Found> split(const Join& join, tree t, const key& x) {
    if (!t) return {tree(), Found(), tree()};
    auto [l, v, r] = take_apart(t);
    const int c = sign_of(Ord::compare(x, Contents::key_of(v)));
    if (c == 0) return {l, found_as<Found>(v), r};
    if (c < 0) {
      auto [ll, found, lr] = split<Found>(join, l, x);
      return {std::move(ll), std::move(found), join(std::move(lr), v, r)};
    }
    auto [rl, found, rr] = split<Found>(join, r, x);
    return {join(l, v, std::move(rl)), std::move(found), std::move(rr)};
  }

  template <join_for<tree> Join>
  static max_removed remove_max_elt(const Join& join, tree t) {
    if (!t) throw Failure("arbre vide");
    auto [l, v, r] = take_apart(t);
    if (!r) return {l, v};
    auto [rest, max] = remove_max_elt(join, r);
    return {join(l, v, std::move(rest)), std::move(max)};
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

  // Divides t1 by the root elements of t2, so that where both hold equal elements, t2's is kept.
  template <join_for<tree> Join>
  static tree union_gen(const Join& join, tree t1, tree t2) {
    if (!t1) return t2;
    if (!t2) return t1;
    auto [l2, k2, r2] = take_apart(t2);
    auto [l1, found, r1] = split(join, std::move(t1), Contents::key_of(k2));
    tree tl = union_gen(join, std::move(l1), l2);
    tree tr = union_gen(join, std::move(r1), r2);
    return join(std::move(tl), k2, std::move(tr));
  }

  // Where both hold equal elements, t2's is kept.
  template <join_for<tree> Join>
  static tree inter_gen(const Join& join, tree t1, const tree& t2) {
    if (!t1 || !t2) return tree();
    auto [l2, k2, r2] = take_apart(t2);
    auto [l1, found, r1] = split(join, std::move(t1), Contents::key_of(k2));
    tree tl = inter_gen(join, std::move(l1), l2);
    tree tr = inter_gen(join, std::move(r1), r2);
    if (found) return join(std::move(tl), k2, std::move(tr));
    return merge(join, std::move(tl), std::move(tr));
  }

  template <join_for<tree> Join>
  static tree diff_gen(const Join& join, tree t1, const tree& t2) {
    if (!t1) return tree();
    if (!t2) return t1;
    auto [l2, k2, r2] = take_apart(t2);
    auto [l1, found, r1] = split(join, std::move(t1), Contents::key_of(k2));
    tree tl = diff_gen(join, std::move(l1), l2);
    tree tr = diff_gen(join, std::move(r1), r2);
    return merge(join, std::move(tl), std::move(tr));
  }

  // The elements of t1 and t2, where for each key in both, combine(e1, e2), e1 from t1 and e2
  // from t2, gives the element kept or none, which drops the key. combine is called in
  // increasing order of the keys.
  template <join_for<tree> Join, class Combine>
  static tree union_with_gen(const Join& join, Combine& combine, tree t1, tree t2) {
    if (!t1) return t2;
    if (!t2) return t1;
    auto [l2, k2, r2] = take_apart(t2);
    auto [l1, found, r1] = split<std::optional<element>>(join, std::move(t1), Contents::key_of(k2));
    tree tl = union_with_gen(join, combine, std::move(l1), l2);
    std::optional<element> kept = found ? combine(*found, k2) : std::nullopt;
    tree tr = union_with_gen(join, combine, std::move(r1), r2);
    if (!found) return join(std::move(tl), k2, std::move(tr));
    if (kept) return join(std::move(tl), *kept, std::move(tr));
    return merge(join, std::move(tl), std::move(tr));
  }

  // The keys in both t1 and t2, each with the element combine(e1, e2) gives, or dropped where it
  // gives none; combine is called as in union_with_gen.
  template <join_for<tree> Join, class Combine>
  static tree inter_with_gen(const Join& join, Combine& combine, tree t1, const tree& t2) {
    if (!t1 || !t2) return tree();
    auto [l2, k2, r2] = take_apart(t2);
    auto [l1, found, r1] = split<std::optional<element>>(join, std::move(t1), Contents::key_of(k2));
    tree tl = inter_with_gen(join, combine, std::move(l1), l2);
    std::optional<element> kept = found ? combine(*found, k2) : std::nullopt;
    tree tr = inter_with_gen(join, combine, std::move(r1), r2);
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
  template <join_for<tree> Join, class P>
  static tree filter_gen(const Join& join, P& p, const tree& t) {
    if (!t) return t;
    auto [l, v, r] = take_apart(t);
    tree kept_left = filter_gen(join, p, l);
    const bool keep = p(v);
    tree kept_right = filter_gen(join, p, r);
    if (!keep) return merge(join, std::move(kept_left), std::move(kept_right));
    if (kept_left == l && kept_right == r) return t;
    return join(std::move(kept_left), v, std::move(kept_right));
  }

  // The tree of t's shape and heights, each element e replaced by f(e), f called once on each in
  // increasing order. f must keep e's key, so that the order holds; no join is needed.
  template <class F>
  static tree mapped_gen(F& f, const tree& t) {
    if (!t) return t;
    auto [l, v, r] = take_apart(t);
    tree left = mapped_gen(f, l);
    element replaced = f(v);
    tree right = mapped_gen(f, r);
    return node_of_height(t->height, std::move(left), replaced, std::move(right));
  }

  // filter_gen's result and the rest, from one call of p on each element.
  template <join_for<tree> Join, class P>
  static partition_result partition_gen(const Join& join, P& p, const tree& t) {
    if (!t) return {t, t};
    auto [l, v, r] = take_apart(t);
    auto [left_in, left_out] = partition_gen(join, p, l);
    const bool in = p(v);
    auto [right_in, right_out] = partition_gen(join, p, r);
    if (in) {
      return {whole_or_joined(join, t, std::move(left_in), std::move(right_in)),
              merge(join, std::move(left_out), std::move(right_out))};
    }
    return {merge(join, std::move(left_in), std::move(right_in)),
            whole_or_joined(join, t, std::move(left_out), std::move(right_out))};
  }

 private:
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
    if (l == t->left && r == t->right) return t;
    return join(std::move(l), t->value, std::move(r));
  }
};

}  // namespace Tree::detail
