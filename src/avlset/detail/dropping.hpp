// How dropping nodes runs, beyond freeing them one by one: what a drop defers until it ends, and
// how a tall tree is freed two subtrees at a time where the program has a way to run two halves
// at once.
#pragma once

#include <atomic>
#include <climits>
#include <type_traits>

namespace Tree {

// Whether the elements of a tall set may be destroyed on several threads at once, when a program
// that runs the parallel forms drops the set (see split_release below). True where destroying
// one does nothing; a program may say so of its own types whose destructors are safe to run so
// (they touch nothing another element's destructor touches unguarded, and wait for nothing the
// dropping thread may hold), for instance:
//   template <> inline constexpr bool Tree::destroyed_in_parallel<std::string> = true;
// Elements that hold sets of single_thread_memory, which share nodes and count them without
// atomics, must not be.
template <class E>
inline constexpr bool destroyed_in_parallel = std::is_trivially_destructible_v<E>;

}  // namespace Tree

namespace Tree::detail {

// A thread is inside a drop while a node's last reference is going, which frees its subtrees in
// turn. Work that is cheaper done once for many nodes waits until the outermost drop ends: the
// pools give back together the blocks they free for other threads' pools (node_pool.hpp), one
// exchange for many. Once a set is gone, whatever its drop deferred is done.
class drop_scope {
 public:
  // Work a drop defers, registered at most once until it runs. It lives in the thread's own
  // storage, as long as the thread does.
  struct deferred {
    deferred* next = nullptr;
    bool waiting = false;
    void (*run)(deferred&) noexcept = nullptr;
  };

  // Opened for every node dropped: two updates of the thread's own storage.
  [[gnu::always_inline]] drop_scope() noexcept { ++depth; }
  [[gnu::always_inline]] ~drop_scope() {
    if (--depth == 0 && waiting != nullptr) [[unlikely]]
      run_waiting();
  }
  drop_scope(const drop_scope&) = delete;
  drop_scope& operator=(const drop_scope&) = delete;

  static bool inside() noexcept { return depth > 0; }

  // Runs d when the outermost drop under way ends; d must not be waiting already.
  static void defer(deferred& d) noexcept {
    d.waiting = true;
    d.next = waiting;
    waiting = &d;
  }

 private:
  [[gnu::noinline]] static void run_waiting() noexcept {
    while (deferred* d = waiting) {
      waiting = d->next;
      d->waiting = false;
      d->run(*d);
    }
  }

  static inline constinit thread_local int depth = 0;
  static inline constinit thread_local deferred* waiting = nullptr;
};

// Frees the two subtrees of a node at least grain() tall at once, once a program that uses the
// parallel forms has installed a way to (parallel.hpp): then the time to drop a large set shrinks
// with the cores, as the time to build it does. Without one, grain() is beyond any height, and
// the one test of a drop is a comparison with it.
class split_release {
 public:
  // drop_one(p) drops the reference at p, which may free a subtree; fork runs drop_one(left) and
  // drop_one(right), in any order, on any threads, and returns when both are done.
  using drop_function = void (*)(void* reference) noexcept;
  using fork_function = void (*)(drop_function drop_one, void* left, void* right) noexcept;

  [[gnu::always_inline]] static int grain() noexcept {
    return grain_height.load(std::memory_order_relaxed);
  }
  static fork_function fork() noexcept { return installed.load(std::memory_order_acquire); }

  // From now on, nodes at least grain tall are freed by fork, or one by one again if it is null.
  static void install(fork_function fork, int grain) noexcept {
    installed.store(fork, std::memory_order_release);
    grain_height.store(fork != nullptr ? grain : INT_MAX, std::memory_order_relaxed);
  }

 private:
  static inline constinit std::atomic<fork_function> installed{nullptr};
  static inline constinit std::atomic<int> grain_height{INT_MAX};
};

}  // namespace Tree::detail
