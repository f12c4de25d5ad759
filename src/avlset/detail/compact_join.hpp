// The balancing of the compact trees: the join of a left tree, a key and a right tree, and the
// build of a sorted sequence. This is the only code that knows about their balance and about
// when elements go into a leaf; nothing here compares elements.
//
// Every node holds more than Capacity elements and every subtree of at most Capacity elements is
// one leaf, or a slice of one. The join keeps that: a result of at most Capacity elements is one
// leaf, whatever it was made of, and a larger one is the AVL join of the top, through slices seen
// as the trees they stand for. Heights are those of the AVL tree the compact tree stands for, so
// the join's bounds are the AVL join's: O(|h(l) - h(r)| + 1) steps, and at most Capacity elements
// copied into a new leaf at the bottom.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <iterator>
#include <utility>

#include <avlset/detail/compact_tree.hpp>
#include <avlset/detail/execution.hpp>

namespace Tree::detail {

template <class T>
struct compact_balance {
  using E = typename T::value_type;
  using M = typename T::memory;
  static constexpr std::size_t capacity = T::capacity;
  using link = typename T::link;
  using node_type = typename T::node_type;

  // What a node may link to: t's node, or t's leaf when t is all of it; a part of a leaf is copied
  // into a leaf of its own first. O(Capacity); allocates one leaf at most.
  static link held_link(T t) {
    if (t.is_node() || t.is_whole_leaf()) return t.root_link();
    return make_leaf<E, M, capacity>(t.size(), [&](const auto& put) {
      const E* first = t.first_element();
      for (std::size_t i = 0; i < t.size(); ++i)
        put(first[i]);
    });
  }

  // t as a set that leaves an operation: no part of a leaf, and no empty slice that keeps a leaf.
  static T settled(T t) {
    if (!t) return T();
    if (t.is_node() || t.is_whole_leaf()) return t;
    const int h = t.height();
    return T::of_link(held_link(std::move(t)), h);
  }

  // The tree of the elements of l, k and r, n <= Capacity of them, at height h, at which some AVL
  // tree holds them. Where l and r are the slices on either side of k in one leaf, that is their
  // slice of it: nothing is copied. Else a new leaf.
  static T small_tree(T l, const E& k, T r, std::size_t n, int h) {
    if (l.is_slice()) {
      const std::size_t after = l.first_index() + l.size();
      const auto* leaf = l.root_link().as_leaf();
      if (after < leaf->size && &k == leaf->elements() + after &&
          (!r.is_slice() ? !r : r.root_link() == l.root_link() && r.first_index() == after + 1)) {
        return T::slice(l.root_link(), l.first_index(), n, h);
      }
    } else if (!l && r.is_slice() && r.first_index() > 0 &&
               &k == r.root_link().as_leaf()->elements() + (r.first_index() - 1)) {
      return T::slice(r.root_link(), r.first_index() - 1, n, h);
    }
    link fresh = make_leaf<E, M, capacity>(n, [&](const auto& put) {
      const auto put_run = [&](const E* first, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
          put(first[i]);
      };
      for_each_run(l, put_run);
      put(k);
      for_each_run(r, put_run);
    });
    return T::slice(std::move(fresh), 0, n, h);
  }

  // The tree (l, k, r) of l and r whose heights differ by one at most: a node where it holds more
  // than Capacity elements, else a leaf, at the height the node would have.
  static T node_over(T l, const E& k, T r) {
    const std::size_t n = l.size() + 1 + r.size();
    const int hl = l.height(), hr = r.height();
    if (n <= capacity) return small_tree(std::move(l), k, std::move(r), n, 1 + std::max(hl, hr));
    link left = held_link(std::move(l));
    link right = held_link(std::move(r));
    return T::of_link(node_type::make(hl, std::move(left), k, hr, std::move(right), n),
                      1 + std::max(hl, hr));
  }

  // The join of l, k and r: the AVL join of the trees they stand for, as tall as the taller or
  // one more, whose small results are leaves. O(|h(l) - h(r)| + 1).
  static T join(T l, const E& k, T r) {
    const std::size_t n = l.size() + 1 + r.size();
    const int hl = l.height(), hr = r.height();
    if (n <= capacity) {
      int h = std::max(hl, hr);
      if (n > most_of_height(h)) ++h;
      return small_tree(std::move(l), k, std::move(r), n, h);
    }
    if (hl > hr + 1) return join_right(std::move(l), k, std::move(r));
    if (hr > hl + 1) return join_left(std::move(l), k, std::move(r));
    return node_over(std::move(l), k, std::move(r));
  }

  // tl more than one level taller than tr: down the right side of tl to where tr fits, and back up
  // with a rotation where the side grew two taller than the other. The join below gives a tree as
  // tall as the side it replaces or one more, so a rotation is needed at most once.
  static T join_right(T tl, const E& k, T tr) {
    auto [l, k1, c] = take_apart(std::move(tl));
    T t1 = join(std::move(c), k, std::move(tr));
    if (t1.height() <= l.height() + 1) return node_over(std::move(l), k1, std::move(t1));
    auto [a, y, b] = take_apart(std::move(t1));
    if (b.height() >= a.height())
      return node_over(node_over(std::move(l), k1, std::move(a)), y, std::move(b));
    auto [a1, x, a2] = take_apart(std::move(a));
    return node_over(node_over(std::move(l), k1, std::move(a1)), x,
                     node_over(std::move(a2), y, std::move(b)));
  }

  // The mirror image of join_right.
  static T join_left(T tl, const E& k, T tr) {
    auto [c, k1, r] = take_apart(std::move(tr));
    T t1 = join(std::move(tl), k, std::move(c));
    if (t1.height() <= r.height() + 1) return node_over(std::move(t1), k1, std::move(r));
    auto [a, y, b] = take_apart(std::move(t1));
    if (a.height() >= b.height())
      return node_over(std::move(a), y, node_over(std::move(b), k1, std::move(r)));
    auto [b1, x, b2] = take_apart(std::move(b));
    return node_over(node_over(std::move(a), y, std::move(b1)), x,
                     node_over(std::move(b2), k1, std::move(r)));
  }

  // The tree of the count elements that project reads from first on, in increasing order: full
  // leaves, as few as hold them, all of one height, under a top that halves them. The halves run
  // by Execution. O(count); allocates about count / Capacity leaves and as many nodes.
  template <class Execution = sequential, std::random_access_iterator It, class Project>
  static T build(It first, std::size_t count, const Project& project) {
    if (count == 0) return T();
    const std::size_t leaves = (count + 1 + capacity) / (capacity + 1);
    const std::size_t in_leaves = count - (leaves - 1);
    const packing<It, Project> p{first, project, leaves, in_leaves / leaves, in_leaves % leaves};
    return p.template build<Execution>(0, leaves);
  }

 private:
  template <class It, class Project>
  struct packing {
    It first;
    const Project& project;
    std::size_t leaves;  // leaf i holds per_leaf elements, one more for the first `longer`
    std::size_t per_leaf, longer;

    // Every leaf at one height: the taller one where leaf sizes straddle a power of two, at which
    // the shorter leaves fit too, since there are at least Capacity / 2 > 7 elements in each when
    // there are several.
    int leaf_height() const noexcept {
      return static_cast<int>(std::bit_width(per_leaf + (longer > 0 ? 1 : 0)));
    }
    std::size_t start(std::size_t leaf) const noexcept {
      return leaf * (per_leaf + 1) + std::min(leaf, longer);
    }

    template <class Execution>
    T build(std::size_t from, std::size_t to) const {
      if (to - from == 1) {
        const std::size_t n = per_leaf + (from < longer ? 1 : 0);
        const It at = first + static_cast<std::iter_difference_t<It>>(start(from));
        link leaf = make_leaf<E, M, capacity>(n, [&](const auto& put) {
          for (std::size_t i = 0; i < n; ++i)
            put(std::invoke(project, at[static_cast<std::iter_difference_t<It>>(i)]));
        });
        return T::of_link(std::move(leaf),
                          leaves == 1 ? static_cast<int>(std::bit_width(n)) : leaf_height());
      }
      const std::size_t middle = from + (to - from + 1) / 2;
      const int height = static_cast<int>(std::bit_width(to - from)) + leaf_height();
      auto [left, right] = Execution::both(
          height, [&] { return build<Execution>(from, middle); },
          [&] { return build<Execution>(middle, to); });
      const auto& separator =
          std::invoke(project, first[static_cast<std::iter_difference_t<It>>(start(middle) - 1)]);
      return node_over(std::move(left), separator, std::move(right));
    }
  };
};

// The join as the generic algorithms take it, a function object.
struct join_compact_fn {
  template <class T, class K>
  T operator()(T tl, K&& k, T tr) const {
    return compact_balance<T>::join(std::move(tl), k, std::move(tr));
  }
};

}  // namespace Tree::detail
