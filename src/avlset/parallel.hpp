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
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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

// oneTBB 2021, in its one-time start-up, reads the process's affinity mask into a block from
// operator new while it holds a lock; if that allocation fails, the lock stays held, and every
// later call into oneTBB spins for ever. So the first parallel call asks oneTBB for its default
// concurrency alone, which runs that step and nothing else that can fail. If it fails, the
// parallel forms never call oneTBB again: they run their halves one after the other, which builds
// the same trees, and drops stay on one thread.
class tbb_start_up {
 public:
  static bool succeeded() noexcept {
#ifdef AVLSET_FORK_ON_THREADS
    return true;  // no oneTBB call is made
#else
    static const bool started = start();
    return started;
#endif
  }

#ifndef AVLSET_FORK_ON_THREADS
 private:
  static bool start() noexcept {
    try {
      (void)oneapi::tbb::this_task_arena::max_concurrency();
      return true;
    } catch (...) {
      return false;
    }
  }
#endif
};

// Dropping a set at least parallel_grain_height tall frees its two subtrees as two tasks, and so
// on down to the grain, once the program has run a parallel form: dropping a large result then
// takes about as much longer than building it as on one thread. Installed on the first parallel
// call rather than by including this header, so that a program that only includes it starts no
// worker to free its sets.
class parallel_release {
 public:
  static void install() noexcept {
    if (split_release::fork() == &fork || uninstalled) [[likely]]
      return;
    // Uninstalled when the process exits, or when the library that holds this code is unloaded,
    // and not installed again: sets dropped after that are freed on one thread, and none calls
    // code that is gone or a oneTBB that is ending.
    static const struct uninstall_at_exit {
      ~uninstall_at_exit() {
        uninstalled = true;
        if (split_release::fork() == &fork) split_release::install(nullptr, 0);
      }
    } uninstall;
    split_release::install(&fork, grain_height);
  }

 private:
  // A fork waiting for its halves takes about 1 KiB of its thread's stack, and a thread may run
  // other halves of the same drop meanwhile, on top of it; where element destructors drop tall
  // sets of their own, forks could nest without end. Beyond this many forks waiting on one
  // thread, both halves are dropped where they are: a drop's stack grows by at most that many,
  // and the dropping thread leaves to the others all of a set but a 2^-8 part.
#ifdef AVLSET_FORK_ON_THREADS
  // Where every fork starts a thread, only sets of 2^16 elements and more fork, once a drop.
  static constexpr int grain_height = parallel_grain_height + 3;
  static constexpr int forks_waiting_limit = 1;
#else
  static constexpr int grain_height = parallel_grain_height;
  static constexpr int forks_waiting_limit = 8;
#endif
  static inline constinit thread_local int forks_waiting = 0;
  static inline constinit std::atomic<bool> uninstalled{false};

  // Isolated, as an operation's forks are (parallel::run), so that a thread waiting here takes no
  // task from outside the drop: one that takes a lock the dropping thread holds would never end.
  // In a task group of its own, so that a drop in a cancelled group (the tasks of an operation
  // that failed, dropping what they built) still runs both halves.
  // If the halves cannot be forked (oneTBB failed to allocate), whatever did not run is dropped
  // here: dropping a reference already dropped does nothing.
  static void fork(split_release::drop_function drop_one, void* left, void* right) noexcept {
    if (forks_waiting < forks_waiting_limit) {
      ++forks_waiting;
      try {
#ifdef AVLSET_FORK_ON_THREADS
        std::thread left_half([&] { drop_one(left); });
        drop_one(right);
        left_half.join();
#else
        oneapi::tbb::this_task_arena::isolate([&] {
          oneapi::tbb::task_group_context own(oneapi::tbb::task_group_context::isolated);
          oneapi::tbb::parallel_invoke([&] { drop_one(left); }, [&] { drop_one(right); }, own);
        });
#endif
      } catch (...) {  // what did not run is dropped below
      }
      --forks_waiting;
    }
    drop_one(left);
    drop_one(right);
  }
};

template <int GrainHeight = parallel_grain_height>
struct parallel {
  // Runs a whole operation, whose forks are tasks of a group of its own: a caller's task group
  // cancelled around it does not cancel them, and a thread that waits for one of them takes no
  // task from outside the operation, which could hold a lock the waiting thread holds.
  template <class Operation>
  static auto run(const Operation& operation) {
#ifdef AVLSET_FORK_ON_THREADS
    parallel_release::install();
    return operation();
#else
    if (!tbb_start_up::succeeded()) return operation();  // its halves one after the other
    parallel_release::install();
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
  // Runs no longer than this together are merged by one task: four leaves. The sort of 10^7
  // random int64_t took the same time with merges of a quarter of a leaf, one or four (80 ms on
  // 15 threads), and the fewer forks cost less where each starts a thread.
  static constexpr std::ptrdiff_t merge_leaf = sort_leaf * 4;

  // The halves run as two tasks from the grain up. The caller's thread runs the left one itself,
  // and then the right one unless another thread took it: on one thread, in the member's order.
  template <class Left, class Right>
  static auto both(int height, Left&& left, Right&& right) {
    if (height < GrainHeight || !tbb_start_up::succeeded())
      return sequential::both(height, left, right);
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

  // A merge sort whose halves are sorted by two tasks, and whose merges are split in two that run
  // as two tasks, down to the leaves: of distinct elements, the order std::sort gives, and of
  // equal ones, the order std::stable_sort gives. Not the standard parallel algorithms, which end
  // the program when a comparison throws. Each level merges from the range into a buffer as long
  // or back; the buffer holds constructed objects throughout, so that a comparison that throws
  // leaves every element an object of the one or the other, each destroyed as any is.
  template <class It, class Less>
  static void sort(It first, It last, Less less) {
    merge_sort(first, last, less, [](auto f, auto l, Less& lt) { std::sort(f, l, lt); });
  }
  // Stable at every level: the leaves are sorted stably, and a merge takes equal elements from
  // the left run first.
  template <class It, class Less>
  static void stable_sort(It first, It last, Less less) {
    merge_sort(first, last, less, [](auto f, auto l, Less& lt) { std::stable_sort(f, l, lt); });
  }

 private:
  static int height_of(std::ptrdiff_t count) {
    return static_cast<int>(std::bit_width(static_cast<std::size_t>(count)));
  }

  template <class It, class Less, class SortLeaf>
  static void merge_sort(It first, It last, Less& less, const SortLeaf& sort_leaf_range) {
    using value = std::iter_value_t<It>;
    const auto count = last - first;
    if (count <= sort_leaf) return sort_leaf_range(first, last, less);
    if constexpr (std::is_trivial_v<value>) {
      // Left unwritten: assigning to a trivial object reads nothing of it.
      const auto buffer = std::make_unique_for_overwrite<value[]>(static_cast<std::size_t>(count));
      sort_runs(first, buffer.get(), count, false, less, sort_leaf_range);
    } else if constexpr (std::is_default_constructible_v<value>) {
      // Value-initialised (an empty string, which holds no memory): objects whose own assignment
      // may read them.
      const auto buffer = std::make_unique<value[]>(static_cast<std::size_t>(count));
      sort_runs(first, buffer.get(), count, false, less, sort_leaf_range);
    } else {
      // Elements that cannot be default-constructed are moved into the buffer, whence the sort
      // brings them back.
      std::vector<value> buffer(std::make_move_iterator(first), std::make_move_iterator(last));
      sort_runs(buffer.begin(), first, count, true, less, sort_leaf_range);
    }
  }

  // Sorts the count elements at from into from itself, or into to where into_to; the other one's
  // count places are free to overwrite. The halves land where the merge reads them from: in the
  // one the result does not go to.
  template <class From, class To, class Less, class SortLeaf>
  static void sort_runs(From from, To to, std::ptrdiff_t count, bool into_to, Less& less,
                        const SortLeaf& sort_leaf_range) {
    if (count <= sort_leaf) {
      sort_leaf_range(from, from + count, less);
      if (into_to) std::move(from, from + count, to);
      return;
    }
    const auto half = count / 2;
    both(
        height_of(count),
        [&] {
          sort_runs(from, to, half, !into_to, less, sort_leaf_range);
          return true;
        },
        [&] {
          sort_runs(from + half, to + half, count - half, !into_to, less, sort_leaf_range);
          return true;
        });
    if (into_to) {
      merge(from, half, from + half, count - half, to, less);
    } else {
      merge(to, half, to + half, count - half, from, less);
    }
  }

  // std::merge with move iterators, but the next element chosen by the comparison's value rather
  // than by a branch on it, which random keys mispredict half the time. Where compare is free of
  // branches itself, as (a > b) - (a < b) is, the choice compiles to a conditional move: two runs
  // of 2^16 random int64_t merged in 2.7 ns an element in place of 4.8 with std::merge (g++ 12,
  // -O3); where it is not, the compiler branches, and the two take the same time.
  template <class From, class To, class Less>
  static void merge_here(From left, std::ptrdiff_t left_count, From right,
                         std::ptrdiff_t right_count, To out, Less& less) {
    const From left_end = left + left_count, right_end = right + right_count;
    while (left != left_end && right != right_end) {
      const bool right_first = less(*right, *left);
      *out = std::move(right_first ? *right : *left);
      ++out;
      right += right_first;
      left += !right_first;
    }
    std::move(right, right_end, std::move(left, left_end, out));
  }

  // Moves the sorted runs of left_count elements at left and right_count at right to out, merged:
  // of equal elements, the left run's first. Long runs are split at the middle element of the
  // longer one, which goes straight to its place, and the elements of the other run that precede
  // it, found by a binary search, go with the first of two merges that share nothing.
  template <class From, class To, class Less>
  static void merge(From left, std::ptrdiff_t left_count, From right, std::ptrdiff_t right_count,
                    To out, Less& less) {
    const auto count = left_count + right_count;
    if (count <= merge_leaf) return merge_here(left, left_count, right, right_count, out, less);
    const bool pivot_on_left = left_count >= right_count;
    std::ptrdiff_t left_before = left_count / 2, right_before = right_count / 2;
    if (pivot_on_left) {
      // Those of the right run equal to the pivot follow it.
      right_before = std::lower_bound(right, right + right_count, left[left_before], less) - right;
    } else {
      // Those of the left run equal to the pivot precede it.
      left_before = std::upper_bound(left, left + left_count, right[right_before], less) - left;
    }
    out[left_before + right_before] =
        std::move(pivot_on_left ? left[left_before] : right[right_before]);
    const std::ptrdiff_t left_done = left_before + (pivot_on_left ? 1 : 0);
    const std::ptrdiff_t right_done = right_before + (pivot_on_left ? 0 : 1);
    both(
        height_of(count),
        [&] {
          merge(left, left_before, right, right_before, out, less);
          return true;
        },
        [&] {
          merge(left + left_done, left_count - left_done, right + right_done,
                right_count - right_done, out + left_before + right_before + 1, less);
          return true;
        });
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
