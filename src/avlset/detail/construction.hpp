// Building a tree from a range at once: sorting what the range holds and building the balanced
// tree of it, with no join. Like the join-based algorithms, this knows of a node's contents only
// how to read its key, so sets and maps share it.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <ranges>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <avlset/detail/avl_join.hpp>
#include <avlset/detail/execution.hpp>
#include <avlset/detail/node.hpp>
#include <avlset/memory.hpp>
#include <avlset/ordering.hpp>

namespace Tree::detail {

// std::allocator, but a vector's entries made without a value are default-initialized, which
// leaves them unwritten where their type is trivial: a vector of k entries that several threads
// then assign is first written by those threads, rather than zeroed by one thread before.
template <class T>
struct default_init_allocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = default_init_allocator<U>;
  };
  default_init_allocator() = default;
  template <class U>
  default_init_allocator(const default_init_allocator<U>&) noexcept {}

  template <class U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    if constexpr (std::is_trivial_v<U>) {
      ::new (static_cast<void*>(place)) U;
    } else {
      ::new (static_cast<void*>(place)) U();  // whose own assignment may read it
    }
  }
};

// Contents and Summary as for join_algorithms; Contents::named is how a failure names what a node
// holds. Execution sorts and runs the halves of the build (execution.hpp). Every builder takes
// as_entry, which turns what the range gives into the entry a node holds (or a reference to it).
// How the trees of one kind are built from their entries in increasing order: here, the binary
// trees, balanced without a join (avl_join.hpp).
template <class Entry, class Memory, class Summary>
struct balanced_build {
  using tree = detail::tree<Entry, Memory, Summary>;
  template <class Execution, std::random_access_iterator It, class Project = std::identity>
  static tree build(It first, It last, const Project& project = {}) {
    return build_balanced<Entry, Memory, Summary, Execution>(first, last, project);
  }
};

template <ordering Ord, memory_policy Memory, class Contents, class Summary = no_summary,
          class Execution = sequential,
          class Build = balanced_build<typename Contents::entry, Memory, Summary>>
struct construction {
  using entry = typename Contents::entry;
  using tree = typename Build::tree;
  using entries = std::vector<entry, default_init_allocator<entry>>;

  // The tree of r's entries, in any order, equal keys allowed; of entries with equal keys, the
  // first in r stays. The costs are those the set and map modules state for of(r).
  template <std::ranges::input_range R, class AsEntry>
  static tree of(R&& r, const AsEntry& as_entry) {
    // The iterator forms of the algorithms: clang 14 cannot build the subrange that
    // std::ranges::unique returns from libstdc++ 12.
    entries xs = copy_of(r, as_entry);
    if constexpr (std::is_move_assignable_v<entry>) {
      // Which of equal entries came first is what an unstable sort loses, and the faster sort is
      // exact wherever no two keys are equal: the stable one runs only where some are, on r's
      // order read again, or kept where r can be read only once.
      entries in_r_order;
      if constexpr (!std::ranges::forward_range<R>) in_r_order = entries(xs);
      Execution::sort(xs.begin(), xs.end(), precedes);
      if (!any_equal_neighbours(xs)) return Build::template build<Execution>(xs.begin(), xs.end());
      if constexpr (std::ranges::forward_range<R>) {
        xs = copy_of(r, as_entry);
      } else {
        xs = std::move(in_r_order);
      }
      Execution::stable_sort(xs.begin(), xs.end(), precedes);
      xs.erase(std::unique(xs.begin(), xs.end(), same), xs.end());
      return Build::template build<Execution>(xs.begin(), xs.end());
    } else {
      std::vector<const entry*> order(xs.size());
      std::transform(xs.begin(), xs.end(), order.begin(), [](const entry& x) { return &x; });
      const auto precedes_at = [](const entry* a, const entry* b) { return precedes(*a, *b); };
      const auto same_at = [](const entry* a, const entry* b) { return same(*a, *b); };
      Execution::stable_sort(order.begin(), order.end(), precedes_at);
      order.erase(std::unique(order.begin(), order.end(), same_at), order.end());
      return Build::template build<Execution>(order.begin(), order.end(),
                                              [](const entry* x) -> const entry& { return *x; });
    }
  }

  // The tree of r's entries, whose keys must be strictly increasing: O(k) for k entries, and a
  // copy of them first unless r is a random-access range of entries. Throws
  // std::invalid_argument naming the first position whose key is not greater than the one before
  // it, having built and kept nothing. An execution that forks copies a sized random-access r
  // whole before the check (so a copy that fails past that position is heard of first), and
  // checks halves of it to their ends: it may compare past the first position out of order, but a
  // comparison that fails only past it is not heard of.
  template <std::ranges::input_range R, class AsEntry>
  static tree of_sorted(R&& r, const AsEntry& as_entry) {
    if constexpr (std::ranges::random_access_range<R> &&
                  std::same_as<std::ranges::range_value_t<R>, entry>) {
      const auto first = std::ranges::begin(r);
      const auto count = std::ranges::distance(r);
      if constexpr (forks) {
        check_increasing(first, count);
      } else {
        for (std::ranges::range_difference_t<R> i = 1; i < count; ++i)
          check_increasing(first[i - 1], first[i], static_cast<std::size_t>(i));
      }
      return Build::template build<Execution>(first, first + count);
    } else if constexpr (forks && std::ranges::random_access_range<R> &&
                         std::ranges::sized_range<R>) {
      const entries xs = copy_of(r, as_entry);
      check_increasing(xs.begin(), xs.end() - xs.begin());
      return Build::template build<Execution>(xs.begin(), xs.end());
    } else {
      entries xs;
      if constexpr (std::ranges::sized_range<R>) xs.reserve(std::ranges::size(r));
      // Each entry is checked once it is in xs, where a conversion's result outlives the check.
      for (auto&& x : r) {
        xs.push_back(as_entry(x));
        if (xs.size() > 1) check_increasing(xs[xs.size() - 2], xs.back(), xs.size() - 1);
      }
      return Build::template build<Execution>(xs.begin(), xs.end());
    }
  }

 private:
  // Whether the passes over the entries are Execution's, or the standard library's on one thread.
  static constexpr bool forks = !std::is_same_v<Execution, sequential>;

  // An execution that forks copies a sized random-access range in halves, as it runs them, into
  // entries made first without a value: r is read on several threads, as the build reads a
  // random-access range of entries. Any other range is copied in order, on one thread.
  template <class R, class AsEntry>
  static entries copy_of(R& r, const AsEntry& as_entry) {
    entries xs;
    // Only trivial entries: for others, making one and assigning to it is not copying one.
    if constexpr (forks && std::ranges::random_access_range<R> && std::ranges::sized_range<R> &&
                  std::is_trivial_v<entry> &&
                  std::is_assignable_v<entry&, decltype(as_entry(*std::ranges::begin(r)))>) {
      xs.resize(std::ranges::size(r));
      assign_halves(std::ranges::begin(r), xs.begin(), xs.end() - xs.begin(), as_entry);
    } else {
      if constexpr (std::ranges::sized_range<R>) {
        xs.reserve(std::ranges::size(r));
      } else if constexpr (std::ranges::forward_range<R>) {
        xs.reserve(static_cast<std::size_t>(std::ranges::distance(r)));
      }
      for (auto&& x : r)
        xs.push_back(as_entry(x));
    }
    return xs;
  }

  // Function objects rather than functions: the sorts inline a call of an object, where a
  // function's address would cost them an indirect call per comparison.
  static constexpr auto precedes = [](const entry& a, const entry& b) {
    return sign_of(Ord::compare(Contents::key_of(a), Contents::key_of(b))) < 0;
  };
  static constexpr auto same = [](const entry& a, const entry& b) {
    return sign_of(Ord::compare(Contents::key_of(a), Contents::key_of(b))) == 0;
  };

  static constexpr auto not_after = [](const entry& before, const entry& x) {
    return sign_of(Ord::compare(Contents::key_of(x), Contents::key_of(before))) <= 0;
  };

  static void check_increasing(const entry& before, const entry& x, std::size_t position) {
    if (not_after(before, x)) throw not_increasing_at(position);
  }
  template <class It>
  static void check_increasing(It first, std::iter_difference_t<It> count) {
    const auto position = first_neighbours(first, count, not_after);
    if (position != count) throw not_increasing_at(static_cast<std::size_t>(position));
  }
  static std::invalid_argument not_increasing_at(std::size_t position) {
    return std::invalid_argument(std::string("of_sorted: the ") + Contents::named +
                                 " at position " + std::to_string(position) +
                                 " is not greater than the one before it");
  }

  // The passes below over the entries take runs of at most this many in one loop: a call of both
  // per entry would cost more than the entry's work.
  static constexpr std::ptrdiff_t pass_leaf = 1024;

  template <class From, class AsEntry>
  static void assign_halves(From from, typename entries::iterator to, std::ptrdiff_t count,
                            const AsEntry& as_entry) {
    if (count <= pass_leaf) {
      for (std::ptrdiff_t i = 0; i < count; ++i)
        to[i] = as_entry(from[i]);
      return;
    }
    const auto half = count / 2;
    Execution::both(
        static_cast<int>(std::bit_width(static_cast<std::size_t>(count))),
        [&] {
          assign_halves(from, to, half, as_entry);
          return true;
        },
        [&] {
          assign_halves(from + half, to + half, count - half, as_entry);
          return true;
        });
  }

  static bool any_equal_neighbours(const entries& xs) {
    if constexpr (forks) {
      const auto count = xs.end() - xs.begin();
      return first_neighbours(xs.begin(), count, same) != count;
    } else {
      return std::adjacent_find(xs.begin(), xs.end(), same) != xs.end();
    }
  }

  // The first position i of the count entries at first for which holds(first[i - 1], first[i]),
  // or count if there is none. The halves run as Execution runs them, and the first position is
  // the left half's if it has one.
  // A failure of holds is one more thing found at its position, so that the first position
  // decides, as in one loop over all: an order out of place before a comparison that throws is
  // what the caller hears of.
  template <class It, class Holds>
  static std::iter_difference_t<It> first_neighbours(It first, std::iter_difference_t<It> count,
                                                     const Holds& holds) {
    if (count < 2) return count;
    const auto found = first_neighbours_in(first, 1, count, holds);
    if (found.failure) std::rethrow_exception(found.failure);
    return found.position;
  }
  template <class Difference>
  struct found_at {
    Difference position;         // the end of the run searched where nothing was found
    std::exception_ptr failure;  // what holds threw there, if it did
  };
  // One loop searches a run, stopping at the first pair that holds.
  template <class It, class Holds>
  static auto first_neighbours_in(It first, std::iter_difference_t<It> begin,
                                  std::iter_difference_t<It> end, const Holds& holds)
      -> found_at<std::iter_difference_t<It>> {
    if (end - begin <= pass_leaf) {
      auto i = begin;
      try {
        for (; i < end; ++i)
          if (holds(first[i - 1], first[i])) return {i, nullptr};
      } catch (...) {
        return {i, std::current_exception()};
      }
      return {end, nullptr};
    }
    const auto middle = begin + (end - begin) / 2;
    auto [left, right] = Execution::both(
        static_cast<int>(std::bit_width(static_cast<std::size_t>(end - begin))),
        [&] { return first_neighbours_in(first, begin, middle, holds); },
        [&] { return first_neighbours_in(first, middle, end, holds); });
    return left.position != middle ? std::move(left) : std::move(right);
  }
};

}  // namespace Tree::detail
