// What the compact trees do beside the generic join-based algorithms: the join they are handed,
// which finishes a step on small trees by merging their leaves at once, the search, and the
// insertion and removal that copy one leaf and the path above it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include <avlset/detail/compact_join.hpp>
#include <avlset/detail/compact_tree.hpp>
#include <avlset/ordering.hpp>

namespace Tree::detail {

// The join of the compact trees, with the steps it finishes on small trees: where both trees of a
// union, intersection or difference hold at most two leaves' worth of elements, one merge of their
// elements in order gives the result, built as full leaves, instead of a split at every element
// and a leaf copied at every join. Where an element is in both, the second tree's stays, as in the
// generic steps. A filter or partition of one leaf reads it in order. Each gives nothing where it
// does not apply.
template <ordering Ord, class Contents>
struct compact_join : join_compact_fn {
  template <class T>
  std::optional<T> leaf_union(const T& t1, const T& t2) const {
    if (!small(t1, t2)) return std::nullopt;
    return merged<true, true, true>(t1, t2);
  }
  template <class T>
  std::optional<T> leaf_inter(const T& t1, const T& t2) const {
    if (!small(t1, t2)) return std::nullopt;
    return merged<false, false, true>(t1, t2);
  }
  template <class T>
  std::optional<T> leaf_diff(const T& t1, const T& t2) const {
    if (!small(t1, t2)) return std::nullopt;
    return merged<true, false, false>(t1, t2);
  }

  template <class P, class T>
  std::optional<T> leaf_filter(P& p, const T& t) const {
    if (!t.is_slice()) return std::nullopt;
    pointers<T> kept;
    const auto* first = t.first_element();
    for (std::size_t i = 0; i < t.size(); ++i)
      if (p(first[i])) kept.put(first + i);
    if (kept.size == t.size()) return t;
    return kept.template build<T>();
  }
  template <class P, class T>
  std::optional<std::pair<T, T>> leaf_partition(P& p, const T& t) const {
    if (!t.is_slice()) return std::nullopt;
    pointers<T> in, out;
    const auto* first = t.first_element();
    for (std::size_t i = 0; i < t.size(); ++i)
      (p(first[i]) ? in : out).put(first + i);
    if (out.size == 0) return std::pair<T, T>{t, T()};
    if (in.size == 0) return std::pair<T, T>{T(), t};
    return std::pair<T, T>{in.template build<T>(), out.template build<T>()};
  }

 private:
  // Pointers to up to four leaves' worth of elements, in order.
  template <class T>
  struct pointers {
    using E = typename T::value_type;
    std::array<const E*, 4 * T::capacity> at;
    std::size_t size = 0;

    void put(const E* x) noexcept { at[size++] = x; }
    void put_all(const T& t) noexcept {
      for_each_run(t, [this](const E* first, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
          put(first + i);
      });
    }
    template <class U>
    U build() const {
      return compact_balance<U>::build(at.begin(), size, [](const E* x) -> const E& { return *x; });
    }
  };

  template <class T>
  static bool small(const T& t1, const T& t2) noexcept {
    return t1.size() <= 2 * T::capacity && t2.size() <= 2 * T::capacity;
  }

  // The elements of t1 and t2 in order: those of t1 alone where FirstOnly, those of t2 alone
  // where SecondOnly, and t2's of those in both where Both. Where the result is all of t1, t1
  // itself.
  template <bool FirstOnly, bool SecondOnly, bool Both, class T>
  static T merged(const T& t1, const T& t2) {
    pointers<T> a, b, out;
    a.put_all(t1);
    b.put_all(t2);
    std::size_t i = 0, j = 0;
    while (i < a.size && j < b.size) {
      const int c = sign_of(Ord::compare(Contents::key_of(*a.at[i]), Contents::key_of(*b.at[j])));
      if (c < 0) {
        if constexpr (FirstOnly) out.put(a.at[i]);
        ++i;
      } else if (c > 0) {
        if constexpr (SecondOnly) out.put(b.at[j]);
        ++j;
      } else {
        if constexpr (Both) out.put(b.at[j]);
        ++i;
        ++j;
      }
    }
    if constexpr (FirstOnly) {
      for (; i < a.size; ++i)
        out.put(a.at[i]);
      if constexpr (!SecondOnly && !Both) {
        if (out.size == a.size) return t1;
      }
    }
    if constexpr (SecondOnly) {
      for (; j < b.size; ++j)
        out.put(b.at[j]);
    }
    return out.template build<T>();
  }
};

// The search, insertion and removal of the compact trees of Contents' entries, ordered by Ord.
//
// Insertion and removal find their way by a guide: at each node, the sign of the key against its
// element; in a leaf, where the key goes and whether it is there. The one the members use
// compares; a builder's follows the way its own search recorded, comparing nothing, so that a
// change it cannot make in place calls compare no more than the member would.
template <ordering Ord, class Contents, class T>
struct compact_search {
  using key = typename Contents::key;
  using E = typename T::value_type;
  using link = typename T::link;
  using balance = compact_balance<T>;

  // Where a key falls in a run of a leaf: the first entry not below it, and whether that one has
  // the key.
  struct place_in_run {
    std::size_t at;
    bool found;
  };

  // The guide that compares x.
  struct comparing {
    const key& x;
    int at_node(const E& v) const { return sign_of(Ord::compare(x, Contents::key_of(v))); }
    place_in_run in_run(const E* run, std::size_t n) const {
      const std::size_t at = first_not_below(x, run, n);
      return {at, at < n && sign_of(Ord::compare(x, Contents::key_of(run[at]))) == 0};
    }
  };

  // What the search passes, told to a builder's recording of it; nothing for the members.
  struct unrecorded {
    void node(const link&, int) noexcept {}
    void leaf(const link&, place_in_run) noexcept {}
  };

  // The stored entry whose key equals x, or null: down the top, then halving a leaf. Its calls of
  // compare are those of inserted and removed. The links it passes through, and where it stopped,
  // go to passed.
  template <class Passed = unrecorded>
  static const E* stored(const key& x, const T& t, Passed&& passed = {}) {
    if (!t) return nullptr;
    const comparing by{x};
    const link* at = &t.root_link();
    if (t.is_node()) {
      for (;;) {
        const auto* node = at->as_node();
        __builtin_prefetch(node->left.address());
        __builtin_prefetch(node->right.address());
        const int c = by.at_node(node->value);
        passed.node(*at, c);
        if (c == 0) return &node->value;
        at = c < 0 ? &node->left : &node->right;
        if (at->is_leaf()) {
          fetch_leaf(at->as_leaf());
          break;
        }
      }
    }
    const E* run = at == &t.root_link() ? t.first_element() : at->as_leaf()->elements();
    const std::size_t n = at == &t.root_link() ? t.size() : at->as_leaf()->size;
    const place_in_run place = by.in_run(run, n);
    passed.leaf(*at, place);
    return place.found ? run + place.at : nullptr;
  }

  // t with x, or nothing where t holds x's key already. Copies the leaf where x goes, or splits
  // it in two when it is full, and joins the path above it back. O(log n).
  static std::optional<T> inserted(const E& x, const T& t) {
    return inserted_by(comparing{Contents::key_of(x)}, x, t);
  }
  // As inserted, the way there given by the guide.
  template <class Guide>
  static std::optional<T> inserted_by(Guide&& guide, const E& x, const T& t) {
    if (!t) {
      return T::of_link(
          make_leaf<E, typename T::memory, T::capacity>(1, [&](const auto& put) { put(x); }), 1);
    }
    if (t.is_node()) {
      const auto& node = t.node();
      const int c = guide.at_node(node.value);
      if (c == 0) return std::nullopt;
      if (c < 0) {
        auto left = inserted_by(guide, x, T::of_link(node.left, node.left_height));
        if (!left) return std::nullopt;
        return balance::join(std::move(*left), node.value,
                             T::of_link(node.right, node.right_height));
      }
      auto right = inserted_by(guide, x, T::of_link(node.right, node.right_height));
      if (!right) return std::nullopt;
      return balance::join(T::of_link(node.left, node.left_height), node.value, std::move(*right));
    }
    const E* run = t.first_element();
    const std::size_t n = t.size();
    const place_in_run place = guide.in_run(run, n);
    if (place.found) return std::nullopt;
    const std::size_t at = place.at;
    if (n + 1 <= T::capacity) {
      int h = t.height();
      if (n + 1 > most_of_height(h)) ++h;
      auto leaf = make_leaf<E, typename T::memory, T::capacity>(n + 1, [&](const auto& put) {
        for (std::size_t i = 0; i < at; ++i)
          put(run[i]);
        put(x);
        for (std::size_t i = at; i < n; ++i)
          put(run[i]);
      });
      return T::of_link(std::move(leaf), h);
    }
    std::array<const E*, T::capacity + 1> all;
    for (std::size_t i = 0; i < at; ++i)
      all[i] = run + i;
    all[at] = &x;
    for (std::size_t i = at; i < n; ++i)
      all[i + 1] = run + i;
    return balance::build(all.begin(), n + 1, [](const E* e) -> const E& { return *e; });
  }

  // t without the entry whose key equals x, or nothing where there is none. Copies the leaf it is
  // in, and joins the path above it back, which puts a leaf left small together with its
  // neighbours; an entry of the top is replaced by the largest below it, as merge does. O(log n).
  template <class Algorithms, class Join>
  static std::optional<T> removed(const Join& join, const key& x, const T& t) {
    return removed_by<Algorithms>(join, comparing{x}, t);
  }
  // As removed, the way there given by the guide.
  template <class Algorithms, class Join, class Guide>
  static std::optional<T> removed_by(const Join& join, Guide&& guide, const T& t) {
    if (!t) return std::nullopt;
    if (t.is_node()) {
      const auto& node = t.node();
      const int c = guide.at_node(node.value);
      T left = T::of_link(node.left, node.left_height);
      T right = T::of_link(node.right, node.right_height);
      if (c == 0) return Algorithms::merge(join, std::move(left), std::move(right));
      if (c < 0) {
        auto rest = removed_by<Algorithms>(join, guide, left);
        if (!rest) return std::nullopt;
        return balance::join(std::move(*rest), node.value, std::move(right));
      }
      auto rest = removed_by<Algorithms>(join, guide, right);
      if (!rest) return std::nullopt;
      return balance::join(std::move(left), node.value, std::move(*rest));
    }
    const E* run = t.first_element();
    const std::size_t n = t.size();
    const place_in_run place = guide.in_run(run, n);
    if (!place.found) return std::nullopt;
    const std::size_t at = place.at;
    if (n == 1) return T();
    int h = t.height();
    if (!fits_height(n - 1, h)) --h;
    // At either end, what stays is a slice of the same leaf.
    if (at == 0) return T::slice(t.root_link(), t.first_index() + 1, n - 1, h);
    if (at == n - 1) return T::slice(t.root_link(), t.first_index(), n - 1, h);
    auto leaf = make_leaf<E, typename T::memory, T::capacity>(n - 1, [&](const auto& put) {
      for (std::size_t i = 0; i < n; ++i)
        if (i != at) put(run[i]);
    });
    return T::of_link(std::move(leaf), h);
  }

 private:
  // Asks for every line a leaf may take at once, before its size is known: the halving that
  // follows reads three or four of them, one after the other, and their misses then overlap.
  template <class Leaf>
  static void fetch_leaf(const Leaf* leaf) noexcept {
    constexpr std::size_t bytes = Leaf::elements_offset() + T::capacity * sizeof(E);
    const auto* at = reinterpret_cast<const char*>(leaf);
    for (std::size_t line = 0; line < bytes; line += 64)
      __builtin_prefetch(at + line);
  }

  // The first of the n entries at run whose key is not below x, by halving.
  static std::size_t first_not_below(const key& x, const E* run, std::size_t n) {
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (sign_of(Ord::compare(x, Contents::key_of(run[mid]))) > 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
};

}  // namespace Tree::detail
