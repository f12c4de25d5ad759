// Building a tree from a range at once: sorting what the range holds and building the balanced
// tree of it, with no join. Like the join-based algorithms, this knows of a node's contents only
// how to read its key, so sets and maps share it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <iterator>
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

// Contents as for join_algorithms; Contents::named is how a failure names what a node holds.
// Execution sorts and runs the halves of the build (execution.hpp). Every builder takes as_entry,
// which turns what the range gives into the entry a node holds (or a reference to it).
template <ordering Ord, memory_policy Memory, class Contents, class Execution = sequential>
struct construction {
  using entry = typename Contents::entry;
  using tree = detail::tree<entry, Memory>;

  // The tree of r's entries, in any order, equal keys allowed; of entries with equal keys, the
  // first in r stays. The costs are those the set and map modules state for of(r).
  template <std::ranges::input_range R, class AsEntry>
  static tree of(R&& r, const AsEntry& as_entry) {
    // The iterator forms of the algorithms: clang 14 cannot build the subrange that
    // std::ranges::unique returns from libstdc++ 12.
    std::vector<entry> xs = copy_of(r, as_entry);
    if constexpr (std::is_move_assignable_v<entry>) {
      // Which of equal entries came first is what an unstable sort loses, and the faster sort is
      // exact wherever no two keys are equal: the stable one runs only where some are, on r's
      // order read again, or kept where r can be read only once.
      std::vector<entry> in_r_order;
      if constexpr (!std::ranges::forward_range<R>) in_r_order = std::vector<entry>(xs);
      Execution::sort(xs.begin(), xs.end(), precedes);
      if (std::adjacent_find(xs.begin(), xs.end(), same) == xs.end())
        return build_balanced<entry, Memory, Execution>(xs.begin(), xs.end());
      if constexpr (std::ranges::forward_range<R>) {
        xs = copy_of(r, as_entry);
      } else {
        xs = std::move(in_r_order);
      }
      Execution::stable_sort(xs.begin(), xs.end(), precedes);
      xs.erase(std::unique(xs.begin(), xs.end(), same), xs.end());
      return build_balanced<entry, Memory, Execution>(xs.begin(), xs.end());
    } else {
      std::vector<const entry*> order(xs.size());
      std::transform(xs.begin(), xs.end(), order.begin(), [](const entry& x) { return &x; });
      const auto precedes_at = [](const entry* a, const entry* b) { return precedes(*a, *b); };
      const auto same_at = [](const entry* a, const entry* b) { return same(*a, *b); };
      Execution::stable_sort(order.begin(), order.end(), precedes_at);
      order.erase(std::unique(order.begin(), order.end(), same_at), order.end());
      return build_balanced<entry, Memory, Execution>(
          order.begin(), order.end(), [](const entry* x) -> const entry& { return *x; });
    }
  }

  // The tree of r's entries, whose keys must be strictly increasing: O(k) for k entries, and a
  // copy of them first unless r is a random-access range of entries. Throws
  // std::invalid_argument naming the first position whose key is not greater than the one before
  // it, having built and kept nothing.
  template <std::ranges::input_range R, class AsEntry>
  static tree of_sorted(R&& r, const AsEntry& as_entry) {
    if constexpr (std::ranges::random_access_range<R> &&
                  std::same_as<std::ranges::range_value_t<R>, entry>) {
      const auto first = std::ranges::begin(r);
      const auto count = std::ranges::distance(r);
      for (std::ranges::range_difference_t<R> i = 1; i < count; ++i)
        check_increasing(first[i - 1], first[i], static_cast<std::size_t>(i));
      return build_balanced<entry, Memory, Execution>(first, first + count);
    } else {
      std::vector<entry> xs;
      if constexpr (std::ranges::sized_range<R>) xs.reserve(std::ranges::size(r));
      // Each entry is checked once it is in xs, where a conversion's result outlives the check.
      for (auto&& x : r) {
        xs.push_back(as_entry(x));
        if (xs.size() > 1) check_increasing(xs[xs.size() - 2], xs.back(), xs.size() - 1);
      }
      return build_balanced<entry, Memory, Execution>(xs.begin(), xs.end());
    }
  }

 private:
  template <class R, class AsEntry>
  static std::vector<entry> copy_of(R& r, const AsEntry& as_entry) {
    std::vector<entry> xs;
    if constexpr (std::ranges::sized_range<R>) {
      xs.reserve(std::ranges::size(r));
    } else if constexpr (std::ranges::forward_range<R>) {
      xs.reserve(static_cast<std::size_t>(std::ranges::distance(r)));
    }
    for (auto&& x : r)
      xs.push_back(as_entry(x));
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

  static void check_increasing(const entry& before, const entry& x, std::size_t position) {
    if (sign_of(Ord::compare(Contents::key_of(x), Contents::key_of(before))) <= 0) {
      throw std::invalid_argument(std::string("of_sorted: the ") + Contents::named +
                                  " at position " + std::to_string(position) +
                                  " is not greater than the one before it");
    }
  }
};

}  // namespace Tree::detail
