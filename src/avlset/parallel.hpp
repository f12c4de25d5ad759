// The parallel forms of the set and map operations, on oneTBB: the execution policies that their
// members take first (tree.hpp, map.hpp) and the execution that runs them. Link avlset::parallel,
// which brings in TBB::tbb; the sequential sets and maps need none of it.
//
// A join-based algorithm splits its work into two recursive calls that share nothing; this
// execution runs them as two tasks of oneTBB, whose work stealing suits such fork-join recursion.
// The recursion and the joins are those of the sequential algorithm, so the result is the same
// tree, of the same shape, heights and surviving elements.
#pragma once

#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <exception>
#include <execution>
#include <optional>
#include <thread>
#include <utility>

#include <avlset/detail/execution.hpp>
#include <avlset/map.hpp>
#include <avlset/tree.hpp>

namespace Tree::detail {

// Below this height the halves run one after the other: a fork costs microseconds, and a
// subtree this low is too little work to be worth one. Chosen on union_ of two sets of 10^7
// random keys (tools/bench-parallel, grain/union in docs/parallel.md, medians of 3): for grain
// heights 10, 12, 14 and 16, 1863, 1727, 1739 and 1898 ms on one thread (the member: 1860), and
// 167, 162, 147 and 149 ms on 15.
inline constexpr int parallel_grain_height = 14;

// Thrown by a fork whose tasks did not run because a failure elsewhere in the same operation
// cancelled its group: the failure that reaches the caller is that one, and this, like any other
// raised in a cancelled group, is dropped. A caller's own cancelled group cannot reach the forks,
// which run in a group of their own (run below).
struct halves_cancelled {};

// oneTBB hands work between threads inside its library, where the thread sanitizer does not see:
// it would take every task's reading of what its fork wrote for a race. So in a build under the
// sanitizer, the two halves of a fork run on a thread of their own and the caller's, whose start
// and join it sees; the recursion, the results and the failures are the same.
#if defined(__SANITIZE_THREAD__)
#define AVLSET_FORK_ON_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AVLSET_FORK_ON_THREADS 1
#endif
#endif

template <int GrainHeight = parallel_grain_height>
struct parallel {
  // Runs a whole operation, whose forks are tasks of a group of its own: a caller's task group
  // cancelled around it does not cancel them, and a thread that waits for one of them takes no
  // task from outside the operation, which could hold a lock the waiting thread holds.
  template <class Operation>
  static auto run(const Operation& operation) {
#ifdef AVLSET_FORK_ON_THREADS
    return operation();
#else
    std::optional<decltype(operation())> result;
    oneapi::tbb::task_group_context own(oneapi::tbb::task_group_context::isolated);
    oneapi::tbb::task_group group(own);
    oneapi::tbb::this_task_arena::isolate(
        [&] { group.run_and_wait([&] { result.emplace(operation()); }); });
    return std::move(result.value());
#endif
  }

  // Ranges no longer than this are sorted by one task: as long as a fork's grain.
  static constexpr std::ptrdiff_t sort_leaf = std::ptrdiff_t{1} << (GrainHeight - 1);

  // The halves run as two tasks from the grain up. The caller's thread runs the left one itself,
  // and then the right one unless another thread took it: on one thread, in the member's order.
  template <class Left, class Right>
  static auto both(int height, Left&& left, Right&& right) {
    if (height < GrainHeight) return sequential::both(height, left, right);
    std::optional<decltype(left())> first;
    std::optional<decltype(right())> second;
#ifdef AVLSET_FORK_ON_THREADS
    std::exception_ptr left_failed;
    std::thread left_half([&] {
      try {
        first.emplace(left());
      } catch (...) {
        left_failed = std::current_exception();
      }
    });
    try {
      second.emplace(right());
    } catch (...) {
      left_half.join();
      throw;
    }
    left_half.join();
    if (left_failed) std::rethrow_exception(left_failed);
#else
    // parallel_invoke offers its first function to other threads and runs its last one itself.
    oneapi::tbb::parallel_invoke([&] { second.emplace(right()); }, [&] { first.emplace(left()); });
#endif
    // A group cancelled by a failure elsewhere may come back without having run its tasks.
    if (!first || !second) throw halves_cancelled();
    return halves<decltype(left()), decltype(right())>{std::move(*first), std::move(*second)};
  }

  // A merge sort whose halves are sorted by two tasks: of distinct elements, the order std::sort
  // gives, and of equal ones, the order std::stable_sort gives. Not the standard parallel
  // algorithms, which end the program when a comparison throws. Each merge takes a buffer of up
  // to half its range, where it can have one, and runs on one thread.
  template <class It, class Less>
  static void sort(It first, It last, Less less) {
    merge_sort(first, last, less, [](It f, It l, Less& lt) { std::sort(f, l, lt); });
  }
  template <class It, class Less>
  static void stable_sort(It first, It last, Less less) {
    merge_sort(first, last, less, [](It f, It l, Less& lt) { std::stable_sort(f, l, lt); });
  }

 private:
  template <class It, class Less, class SortLeaf>
  static void merge_sort(It first, It last, Less& less, const SortLeaf& sort_leaf_range) {
    const auto count = last - first;
    if (count <= sort_leaf) return sort_leaf_range(first, last, less);
    const It middle = first + count / 2;
    both(
        static_cast<int>(std::bit_width(static_cast<std::size_t>(count))),
        [&] {
          merge_sort(first, middle, less, sort_leaf_range);
          return true;
        },
        [&] {
          merge_sort(middle, last, less, sort_leaf_range);
          return true;
        });
    std::inplace_merge(first, middle, last, less);
  }
};

template <>
struct execution_of<std::execution::sequenced_policy> {
  using type = sequential;
};
template <>
struct execution_of<std::execution::parallel_policy> {
  using type = parallel<>;
};
template <>
struct execution_of<std::execution::parallel_unsequenced_policy> {
  using type = parallel<>;
};

}  // namespace Tree::detail
