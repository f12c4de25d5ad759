// The algorithms that read what the nodes keep of their subtrees (summary.hpp): rank and select
// by the sizes, the cut at a position, the summaries of key ranges, and the filter that skips
// every subtree whose summary rules it out. Like the join-based algorithms below them, they know
// nothing of balance: the ones that build, build through the join they are handed. Comparisons
// take the sought key first, as split's do.
#pragma once

#include <cstddef>
#include <utility>

#include <avlset/detail/execution.hpp>
#include <avlset/detail/join_algorithms.hpp>
#include <avlset/detail/node.hpp>
#include <avlset/detail/summary.hpp>
#include <avlset/memory.hpp>
#include <avlset/ordering.hpp>

namespace Tree::detail {

// Contents as for join_algorithms; Summary keeps the subtree's size, at least.
template <ordering Ord, memory_policy Memory, class Contents, class Summary>
struct sized_algorithms {
  using key = typename Contents::key;
  using element = typename Contents::entry;
  using tree = detail::tree<element, Memory, Summary>;

  struct cut {
    tree first;  // the elements before the position
    tree rest;   // the others
  };

  // How many elements have keys smaller than x: a walk down one path, counting what it passes
  // on its left, that stops at an equal key.
  static std::size_t rank(const key& x, const tree& t) {
    std::size_t smaller = 0;
    for (const tree* n = &t; *n;) {
      auto [l, v, r] = take_apart_for_search(*n);
      const int c = sign_of(Ord::compare(x, Contents::key_of(v)));
      if (c == 0) return smaller + l.size();
      if (c < 0) {
        n = &l;
      } else {
        smaller += l.size() + 1;
        n = &r;
      }
    }
    return smaller;
  }

  // The element at position i in increasing order, or null past the last: a walk down one path
  // by the sizes, comparing nothing.
  static const element* nth(std::size_t i, const tree& t) noexcept {
    for (const tree* n = &t; *n;) {
      auto [l, v, r] = take_apart_for_search(*n);
      const std::size_t before = l.size();
      if (i == before) return &v;
      if (i < before) {
        n = &l;
      } else {
        i -= before + 1;
        n = &r;
      }
    }
    return nullptr;
  }

  // The first i elements and the others, cut along one downward path as split cuts at a key,
  // rejoining what it cuts off on either side; t itself is one of the two when the other is
  // empty. t is taken by value, as in split.
  template <join_for<tree> Join>
  static cut split_at(const Join& join, tree t, std::size_t i) {
    if (i == 0) return {tree(), std::move(t)};
    if (i >= t.size()) return {std::move(t), tree()};
    auto [l, v, r] = take_apart(std::move(t));
    const std::size_t before = l.size();
    if (i <= before) {
      auto [first, rest] = split_at(join, std::move(l), i);
      return {std::move(first), join(std::move(rest), v, std::move(r))};
    }
    auto [first, rest] = split_at(join, std::move(r), i - before - 1);
    return {join(std::move(l), v, std::move(first)), std::move(rest)};
  }
};

// The same for nodes that keep Aug's summary of their subtree besides its size.
template <ordering Ord, memory_policy Memory, class Contents, class Aug>
struct augmented_algorithms : sized_algorithms<Ord, Memory, Contents, aug_summary<Aug, Contents>> {
  using summary_policy = aug_summary<Aug, Contents>;
  using typename sized_algorithms<Ord, Memory, Contents, summary_policy>::tree;
  using typename sized_algorithms<Ord, Memory, Contents, summary_policy>::key;
  using value = typename Aug::value;

  // What t keeps, identity() for the empty tree.
  static value summary(const tree& t) { return t ? t->summary.summary : Aug::identity(); }

  // The summary of the elements whose keys are smaller than x: a walk down one path that takes in
  // each left subtree and node it passes on its left, in increasing order. An empty subtree adds
  // nothing, and a summary is read where it is stored rather than copied.
  static value below(const key& x, const tree& t) {
    value taken = Aug::identity();
    for (const tree* n = &t; *n;) {
      auto [l, v, r] = take_apart_for_search(*n);
      const int c = sign_of(Ord::compare(x, Contents::key_of(v)));
      if (c == 0) return l ? Aug::combine(taken, l->summary.summary) : taken;
      if (c < 0) {
        n = &l;
      } else {
        if (l) taken = Aug::combine(taken, l->summary.summary);
        taken = Aug::combine(taken, own(v));
        n = &r;
      }
    }
    return taken;
  }

  // The summary of the elements whose keys are x or greater: the mirror image of below, each
  // node and right subtree passed taken in before what the walk has taken, which is all greater.
  static value from(const key& x, const tree& t) {
    value taken = Aug::identity();
    for (const tree* n = &t; *n;) {
      auto [l, v, r] = take_apart_for_search(*n);
      const int c = sign_of(Ord::compare(x, Contents::key_of(v)));
      if (c > 0) {
        n = &r;
        continue;
      }
      if (r) taken = Aug::combine(r->summary.summary, taken);
      taken = Aug::combine(own(v), taken);
      if (c == 0) return taken;
      n = &l;
    }
    return taken;
  }

  // The summary of the elements whose keys k satisfy lo <= k < hi: down to the first node in the
  // range, where the two bounds part, then from lo in its left subtree and below hi in its right.
  static value range(const key& lo, const key& hi, const tree& t) {
    for (const tree* n = &t; *n;) {
      auto [l, v, r] = take_apart_for_search(*n);
      if (sign_of(Ord::compare(lo, Contents::key_of(v))) > 0) {
        n = &r;
      } else if (sign_of(Ord::compare(hi, Contents::key_of(v))) <= 0) {
        n = &l;
      } else {
        return Aug::combine(from(lo, l), Aug::combine(own(v), below(hi, r)));
      }
    }
    return Aug::identity();
  }

  // The elements e for which p(Aug's summary of e) holds, given that p holds for a combined
  // summary exactly when it holds for one of its parts: a subtree whose summary fails p holds no
  // such element, and is dropped unread. p is called on a subtree's summary, then on its left
  // subtree's, its node's, its right subtree's, each in the same order below; a leaf's summary
  // is its node's, so p is called on it once. Shares as filter_gen does, t itself included.
  template <class Execution = sequential, join_for<tree> Join, class P>
  static tree filter_gen(const Join& join, P& p, const tree& t) {
    if (!t || !p(t->summary.summary)) return tree();
    if (!t->left && !t->right) return t;
    take_apart(t);  // its children on their way into the cache
    bool keep = false;
    auto [kept_left, kept_right] = Execution::both(
        t->height,
        [&] {
          tree left = filter_gen<Execution>(join, p, t->left);
          keep = p(own(t->value));
          return left;
        },
        [&] { return filter_gen<Execution>(join, p, t->right); });
    return joined::filtered(join, t, keep, std::move(kept_left), std::move(kept_right));
  }

 private:
  using joined = join_algorithms<Ord, Memory, Contents, summary_policy>;

  static value own(const typename Contents::entry& e) {
    return Contents::template summary_of<Aug>(e);
  }
};

}  // namespace Tree::detail
