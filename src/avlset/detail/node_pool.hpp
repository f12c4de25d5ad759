// Where the blocks of the pooled memory policies come from: a pool per thread, carved from slabs
// that come from the system (slab_source.hpp).
//
// A block goes back to the pool of the thread that handed it out, whichever thread frees it: the
// owner takes it straight back onto its free list, any other thread pushes it onto a lock-free
// stack that the owner drains when its free list runs dry. A pool outlives its thread for as long
// as any of its blocks is in use.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>

#include <avlset/detail/dropping.hpp>
#include <avlset/detail/slab_source.hpp>

namespace Tree::detail {

// Blocks of one size, from a pool per thread: handed out from a free list, else carved from
// 64 KiB slabs. Every slab starts with a header naming its pool, so a block's owner is one masked
// load away. When the owner frees its last block in use, the slabs but the first become spares,
// whose pages the system may take back when it needs memory outside huge-page regions (see
// slab_source), and which the pool fills again before it takes new ones: a thread that builds and
// drops sets of much the same size again and again reuses its slabs without a system call, and
// mostly without a page fault. Spares that the pool has not needed by the next time it is empty go
// back to the slab source then, so a pool holds at most the slabs of the busier of its last two
// stretches between such moments. Everything goes when the thread has exited and the last of its
// blocks comes home.
template <std::size_t Size, std::size_t Align>
class node_pool {
  union block {
    block* next_free;
    alignas(Align) std::byte bytes[Size];
  };
  struct shared_state;
  struct slab_header {
    shared_state* owner;
    slab_header* next;
  };

  // The part of a pool that other threads reach, in its first slab, so that it outlives the
  // thread for as long as a block is in use.
  struct shared_state {
    slab_header* slabs = nullptr;   // newest first; the last holds this state
    slab_header* spares = nullptr;  // held, none of their blocks handed out
    // Written by other threads, on a cache line of its own so that their frees leave the owner's
    // line alone.
    alignas(64) std::atomic<block*> given_back{nullptr};
    // Blocks other threads freed. The owner subtracts the rest of its count when its thread
    // exits, so that whoever brings this to zero has freed the last block, and releases the pool.
    std::atomic<std::int64_t> returned{0};
  };

  // The owner's part, in its thread's own storage, so that the common paths follow no pointer.
  struct local_state {
    block* free = nullptr;
    block* fresh = nullptr;  // the part of the newest slab never handed out yet
    block* fresh_end = nullptr;
    std::int64_t handed_out = 0;     // blocks allocated, less those the owner freed
    shared_state* shared = nullptr;  // none before the thread's first block
    bool closed = false;             // the pool has closed at the thread's exit
  };
  static inline thread_local local_state local;

  // Blocks this thread freed inside a drop for one other thread's pool, chained: given back
  // together, one exchange and one count for them all, when the drop ends, when a block of
  // another pool comes, or when batch_limit of them wait. Apart from local, which the pool's exit
  // resets.
  struct remote_batch : drop_scope::deferred {
    constexpr remote_batch() noexcept { run = give_back_batch; }
    shared_state* owner = nullptr;
    block* newest = nullptr;
    block* oldest = nullptr;
    std::int64_t count = 0;
  };
  static constexpr std::int64_t batch_limit = 128;
  static inline constinit thread_local remote_batch batch;

  // After a thread's pool has closed at its exit, the exit handlers that run later (thread_local
  // destructors registered after the hook, thread key destructors; on the main thread, static
  // destructors) may still build sets, and no hook would close a pool opened for them. Their blocks
  // come from one pool that all such threads share under a lock, and that is never released,
  // holding at most what the late handlers had in use at once.
  struct late_pool {
    rare_lock lock;
    local_state state;
  };
  static inline late_pool late;
  // A count of blocks returned so far below zero that no number of frees brings it there.
  static constexpr std::int64_t never_released = std::numeric_limits<std::int64_t>::min() / 2;

  static constexpr std::size_t blocks_for(std::size_t bytes) {
    return (bytes + sizeof(block) - 1) / sizeof(block);
  }
  static constexpr std::size_t state_offset = (sizeof(slab_header) + alignof(shared_state) - 1) /
                                              alignof(shared_state) * alignof(shared_state);
  static constexpr std::size_t header_blocks = blocks_for(sizeof(slab_header));
  static constexpr std::size_t first_header_blocks =
      blocks_for(state_offset + sizeof(shared_state));
  static constexpr std::size_t slab_bytes =
      std::bit_ceil(std::max(std::size_t{64} * 1024, (first_header_blocks + 16) * sizeof(block)));
  static constexpr std::size_t slab_blocks = slab_bytes / sizeof(block);
  // Slabs are aligned to their size and blocks follow one another from the slab's start, so any
  // alignment up to the slab's own is met.
  static_assert(alignof(block) <= slab_bytes && alignof(shared_state) <= slab_bytes,
                "a pooled node cannot be aligned beyond its slab: use Tree::system_memory");
  static_assert(slab_bytes >= slab_source::smallest_slab);

 public:
  // A block of Size bytes aligned to Align. O(1): a new slab at most, whose pages the system
  // supplies as they are first written. Throws std::bad_alloc.
  // Always inlined, as deallocate is: they run once per node made or freed, and the fast path is
  // a few loads and stores, which a call would double. Only refill and empty are calls.
  [[gnu::always_inline]] static void* allocate() {
    local_state& s = local;
    block* b = s.free;
    if (b != nullptr) {
      s.free = b->next_free;
      __builtin_prefetch(s.free, 1);  // the next block to hand out may be long out of the cache
    } else if (s.fresh != s.fresh_end) {
      b = s.fresh++;
    } else {
      b = refill(s);
    }
    ++s.handed_out;
    return b;
  }

  // Takes back a block from allocate, on any thread. O(1), no system call unless it was the
  // pool's last block in use.
  [[gnu::always_inline]] static void deallocate(void* p) noexcept {
    block* b = static_cast<block*>(p);
    shared_state* owner = slab_of(b)->owner;
    local_state& s = local;
    if (owner == s.shared) [[likely]] {
      b->next_free = s.free;
      s.free = b;
      if (--s.handed_out == owner->returned.load(std::memory_order_acquire)) [[unlikely]]
        empty(s);
    } else {
      give_back(*owner, b);
    }
  }

  // Blocks of this size in use from the calling thread's pool: 0 once all its sets are gone.
  static std::size_t live_blocks() noexcept {
    const local_state& s = local;
    if (s.shared == nullptr) return 0;
    return static_cast<std::size_t>(s.handed_out -
                                    s.shared->returned.load(std::memory_order_acquire));
  }

 private:
  static slab_header* slab_of(block* b) noexcept {
    const std::size_t offset = reinterpret_cast<std::uintptr_t>(b) & (slab_bytes - 1);
    return reinterpret_cast<slab_header*>(reinterpret_cast<std::byte*>(b) - offset);
  }
  static block* blocks_of(slab_header* slab) noexcept { return reinterpret_cast<block*>(slab); }

  // The free list and the newest slab are used up: the blocks other threads gave back, else a
  // new slab, else, on the thread's first block, a new pool.
  [[gnu::noinline]] static block* refill(local_state& s) {
    if (s.shared == nullptr) {
      if (s.closed) [[unlikely]]
        return allocate_late();
      open_pool(s);
    } else if (s.shared->given_back.load(std::memory_order_relaxed) != nullptr) {
      block* b = s.shared->given_back.exchange(nullptr, std::memory_order_acquire);
      s.free = b->next_free;
      return b;
    } else {
      add_slab(s);
    }
    return s.fresh++;
  }

  static void open_pool(local_state& s) {
    shared_state* shared = new_pool(s);
    exit_hook().pool = shared;
    late_exit_backstop().watch(shared);
  }

  // A pool of one slab, whose blocks s hands out from now on.
  static shared_state* new_pool(local_state& s) {
    void* memory = slab_source::map(slab_bytes);
    auto* first = new (memory) slab_header{nullptr, nullptr};
    auto* shared = new (static_cast<std::byte*>(memory) + state_offset) shared_state;
    first->owner = shared;
    shared->slabs = first;
    s.shared = shared;
    carve(s, first, first_header_blocks);
    return shared;
  }

  [[gnu::noinline]] static block* allocate_late() {
    const std::lock_guard guard(late.lock);
    local_state& s = late.state;
    if (s.shared == nullptr) new_pool(s)->returned.store(never_released, std::memory_order_relaxed);
    block* b = s.free;
    if (b != nullptr) {
      s.free = b->next_free;
    } else if (s.fresh != s.fresh_end) {
      b = s.fresh++;
    } else {
      b = refill(s);
    }
    return b;
  }

  // Closes the thread's pool when the thread exits. A thread_local destructor, unlike a pthread
  // key's, keeps the library that holds this code loaded until it has run, so that a library
  // that uses the sets can be closed on a thread that goes on running.
  struct thread_exit_hook {
    shared_state* pool = nullptr;
    ~thread_exit_hook() {
      if (pool != nullptr) close_pool(pool);
    }
  };
  static thread_exit_hook& exit_hook() noexcept {
    static thread_local thread_exit_hook hook;
    return hook;
  }

  // A pool opened after the thread's thread_local destructors have run (by another library's
  // thread key destructor, on a thread that never used the sets before) registers a hook that
  // never runs. A thread key, set while the thread's pool is open and cleared when it closes,
  // closes such a pool in the next round of key destructors instead. The key is made when the
  // first pool opens and deleted when this code is unloaded or the process ends, so that no
  // load leaves one behind; while a thread holds a pool, its hook keeps the code loaded.
  class backstop_key {
   public:
    backstop_key() noexcept : made_(pthread_key_create(&key_, close_pool) == 0) {}
    backstop_key(const backstop_key&) = delete;
    backstop_key& operator=(const backstop_key&) = delete;
    ~backstop_key() {
      if (made_) pthread_key_delete(key_);
      made_ = false;
    }
    // Without a key (the system has no more to give), only a pool opened that late stays open.
    void watch(shared_state* pool) noexcept {
      if (made_) pthread_setspecific(key_, pool);
    }

   private:
    pthread_key_t key_{};
    bool made_;
  };
  static backstop_key& late_exit_backstop() noexcept {
    static backstop_key key;
    return key;
  }

  static void close_pool(void* state) noexcept {
    late_exit_backstop().watch(nullptr);
    auto& shared = *static_cast<shared_state*>(state);
    const std::int64_t owned = local.handed_out;
    local = local_state{};  // frees from this thread now go the way of other threads' frees
    local.closed = true;
    if (shared.returned.fetch_sub(owned, std::memory_order_acq_rel) == owned) release(shared);
  }

  static void add_slab(local_state& s) {
    shared_state& shared = *s.shared;
    void* memory = shared.spares;
    if (memory != nullptr) {
      shared.spares = shared.spares->next;
    } else {
      memory = slab_source::map(slab_bytes);
    }
    auto* slab = new (memory) slab_header{s.shared, shared.slabs};
    shared.slabs = slab;
    carve(s, slab, header_blocks);
  }

  // New blocks come next from slab, past its first `reserved` blocks.
  static void carve(local_state& s, slab_header* slab, std::size_t reserved) noexcept {
    s.fresh = blocks_of(slab) + reserved;
    s.fresh_end = blocks_of(slab) + slab_blocks;
  }

  // A block of another pool, freed on this thread: inside a drop it waits in the batch, so that
  // dropping a set that other threads built costs about what dropping one's own does; otherwise
  // it goes home at once.
  [[gnu::noinline]] static void give_back(shared_state& owner, block* b) noexcept {
    if (!drop_scope::inside()) return give_back_chain(owner, b, b, 1);
    remote_batch& waiting = batch;
    if (waiting.owner != &owner) {
      give_back_batch(waiting);
      waiting.owner = &owner;
      waiting.oldest = b;
    }
    b->next_free = waiting.newest;
    waiting.newest = b;
    if (!waiting.waiting) drop_scope::defer(waiting);
    if (++waiting.count == batch_limit) give_back_batch(waiting);
  }

  static void give_back_batch(drop_scope::deferred& d) noexcept {
    auto& waiting = static_cast<remote_batch&>(d);
    if (waiting.count == 0) return;
    give_back_chain(*waiting.owner, waiting.newest, waiting.oldest, waiting.count);
    waiting.owner = nullptr;
    waiting.newest = waiting.oldest = nullptr;
    waiting.count = 0;
  }

  // Pushes the chain from newest to oldest onto owner's stack of blocks given back.
  static void give_back_chain(shared_state& owner, block* newest, block* oldest,
                              std::int64_t count) noexcept {
    block* head = owner.given_back.load(std::memory_order_relaxed);
    do {
      oldest->next_free = head;
    } while (!owner.given_back.compare_exchange_weak(head, newest, std::memory_order_release,
                                                     std::memory_order_relaxed));
    // The owner may empty or release the pool as soon as this count says the blocks are home.
    if (owner.returned.fetch_add(count, std::memory_order_acq_rel) == -count) release(owner);
  }

  // No block is in use and the owner is still running: keeps the first slab, which holds the
  // shared state, for the thread's next set, and the others as spares in place of those it did
  // not need since it was last empty.
  [[gnu::noinline]] static void empty(local_state& s) noexcept {
    shared_state& shared = *s.shared;
    auto* first =
        reinterpret_cast<slab_header*>(reinterpret_cast<std::byte*>(&shared) - state_offset);
    give_back_slabs(shared.spares, nullptr);
    shared.spares = nullptr;
    for (slab_header* slab = shared.slabs; slab != first;) {
      slab_header* older = slab->next;
      slab_source::free_pages_lazily(slab, slab_bytes);  // its first page holds the link
      slab->next = shared.spares;
      shared.spares = slab;
      slab = older;
    }
    shared.slabs = first;
    shared.given_back.store(nullptr, std::memory_order_relaxed);
    shared.returned.store(0, std::memory_order_relaxed);
    s.free = nullptr;
    s.handed_out = 0;
    carve(s, first, first_header_blocks);
  }

  // No block is in use and the owner has exited: the state goes with the last slab.
  [[gnu::noinline]] static void release(shared_state& shared) noexcept {
    give_back_slabs(shared.spares, nullptr);
    give_back_slabs(shared.slabs, nullptr);
  }

  // Gives back the slabs from newest down to, not including, kept.
  static void give_back_slabs(slab_header* newest, const slab_header* kept) noexcept {
    while (newest != kept) {
      slab_header* older = newest->next;
      slab_source::unmap(newest, slab_bytes);
      newest = older;
    }
  }
};

}  // namespace Tree::detail
