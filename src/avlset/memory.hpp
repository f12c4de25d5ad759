// How the nodes of a set are allocated and counted: the memory policy, Make's second parameter.
//
// A policy names the count that every node carries and where nodes' blocks come from:
//   sharable_memory       atomic counts, blocks from a pool per thread (the default): sets may be
//                         read, combined and dropped on any thread;
//   single_thread_memory  plain counts, the same pools: for sets that never leave the thread that
//                         built them, where the atomic updates are not hidden behind cache misses;
//   system_memory         atomic counts, every node from operator new: no pool, so that a
//                         program's own allocator sees every node.
// Under a memory checker, the pooled policies leave the pool too (see pooled_blocks below).
// Sets of different policies are different types and share no nodes.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <new>
#include <type_traits>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define AVLSET_HAS_VALGRIND 1
#else
#define AVLSET_HAS_VALGRIND 0
#endif

#if defined(__SANITIZE_ADDRESS__)
#define AVLSET_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AVLSET_ADDRESS_SANITIZED 1
#endif
#endif
#ifndef AVLSET_ADDRESS_SANITIZED
#define AVLSET_ADDRESS_SANITIZED 0
#endif

// Where the pooled policies' nodes come from depends on how a unit is compiled (see
// pooled_blocks), so the policies, and what differs with them, live in an inline namespace named
// after the choice: units compiled under AddressSanitizer and units compiled without it that pass
// sets to one another fail to link, instead of freeing a node into an allocator it does not come
// from.
#if AVLSET_ADDRESS_SANITIZED
#define AVLSET_NODE_SOURCE checked_nodes
#elif AVLSET_HAS_VALGRIND
#define AVLSET_NODE_SOURCE valgrind_aware_nodes
#else
#define AVLSET_NODE_SOURCE pooled_nodes
#endif

#include <avlset/detail/node_pool.hpp>
#include <avlset/detail/ref_count.hpp>

namespace Tree {

namespace detail {

// Blocks of one size straight from operator new. The aligned overloads only where the alignment
// asks for them: the plain ones are those a program replaces to watch its allocations.
template <std::size_t Size, std::size_t Align>
struct system_blocks {
  static constexpr bool over_aligned = Align > __STDCPP_DEFAULT_NEW_ALIGNMENT__;

  static void* allocate() {
    if constexpr (over_aligned) return ::operator new (Size, std::align_val_t{Align});
    return ::operator new(Size);
  }
  static void deallocate(void* block) noexcept {
    if constexpr (over_aligned) {
      ::operator delete (block, std::align_val_t{Align});
    } else {
      ::operator delete(block);
    }
  }
};

// Memory checkers must see every node as a heap block of its own, which a pool hides from them:
// a node read after its last set is gone would go unreported, and one still held at exit would not
// show as leaked. So where a checker watches the process, the pooled policies take their nodes
// from the system allocator too.
//
// AddressSanitizer is known when compiling. It holds freed blocks back before handing them out
// again, so it reports a read of a freed node even after many more nodes were allocated.
inline namespace AVLSET_NODE_SOURCE {

inline constexpr bool address_sanitized = AVLSET_ADDRESS_SANITIZED != 0;

// Valgrind is known only when running, and asked once, by the first allocation. The answer is
// kept in a constant-initialised atomic, so that reading it costs one load and no guard, and the
// asking is kept out of line. Without valgrind's header there is no asking.
enum class node_source : int { undecided, pool, system };
inline std::atomic<node_source> decided_node_source{node_source::undecided};

[[gnu::cold, gnu::noinline]] inline node_source decide_node_source() noexcept {
#if AVLSET_HAS_VALGRIND
  const node_source source = RUNNING_ON_VALGRIND != 0 ? node_source::system : node_source::pool;
#else
  const node_source source = node_source::pool;
#endif
  decided_node_source.store(source, std::memory_order_relaxed);
  return source;
}

[[gnu::always_inline]] inline bool under_valgrind() noexcept {
  node_source source = decided_node_source.load(std::memory_order_relaxed);
  if (source == node_source::undecided) [[unlikely]]
    source = decide_node_source();
  return source == node_source::system;
}

// The pool, unless valgrind runs the process.
template <std::size_t Size, std::size_t Align>
struct pool_blocks {
  [[gnu::always_inline]] static void* allocate() {
    if (under_valgrind()) [[unlikely]]
      return system_blocks<Size, Align>::allocate();
    return node_pool<Size, Align>::allocate();
  }
  // A block to free was allocated, so the question is answered already.
  [[gnu::always_inline]] static void deallocate(void* block) noexcept {
    if (decided_node_source.load(std::memory_order_relaxed) == node_source::system) [[unlikely]] {
      system_blocks<Size, Align>::deallocate(block);
    } else {
      node_pool<Size, Align>::deallocate(block);
    }
  }
};

template <std::size_t Size, std::size_t Align>
using pooled_blocks = std::conditional_t<
    address_sanitized, system_blocks<Size, Align>,
    std::conditional_t<AVLSET_HAS_VALGRIND != 0, pool_blocks<Size, Align>, node_pool<Size, Align>>>;

}  // namespace AVLSET_NODE_SOURCE

}  // namespace detail

// The counts a node may derive from.
template <class Count>
concept node_count =
    std::same_as<Count, detail::atomic_count> || std::same_as<Count, detail::plain_count>;

// The count a node derives from, and the blocks of each size and alignment: allocate() gives one
// block or throws, deallocate(p) takes one back on any thread the policy allows.
template <class Memory>
concept memory_policy = node_count<typename Memory::count> && requires(void* block) {
  { Memory::template blocks<32, 8>::allocate() } -> std::same_as<void*>;
  { Memory::template blocks<32, 8>::deallocate(block) }
  noexcept;
};

// The tag puts the namespace's name into the linked name of every function that returns a set of
// these policies, where it would otherwise not appear. (clang-format mistakes the attribute for
// the namespace's name.)
// clang-format off
inline namespace [[gnu::abi_tag]] AVLSET_NODE_SOURCE {
// clang-format on

struct sharable_memory {
  using count = detail::atomic_count;
  template <std::size_t Size, std::size_t Align>
  using blocks = detail::pooled_blocks<Size, Align>;
};

struct single_thread_memory {
  using count = detail::plain_count;
  template <std::size_t Size, std::size_t Align>
  using blocks = detail::pooled_blocks<Size, Align>;
};

// clang-format off
}  // namespace AVLSET_NODE_SOURCE
// clang-format on

struct system_memory {
  using count = detail::atomic_count;
  template <std::size_t Size, std::size_t Align>
  using blocks = detail::system_blocks<Size, Align>;
};

static_assert(memory_policy<sharable_memory> && memory_policy<single_thread_memory> &&
              memory_policy<system_memory>);

}  // namespace Tree
