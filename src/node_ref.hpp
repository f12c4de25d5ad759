// Ownership and memory of tree nodes, in one place so that the algorithms never see it.
//
// Every node carries its own count of the references to it (an intrusive count: a handle is one
// pointer, and a node costs one block). A node is built once, never changes, and is destroyed
// when its last reference goes; destroying it releases its children in turn, so the depth of
// that recursion is the height of the tree.
//
// Blocks come from a per-thread pool of fixed-size blocks (node_pool), and the counts are plain
// integers: a set must not be shared between threads. A set, and every set that shares nodes
// with it, is built, used and dropped on one thread. Sharing needs atomic counts and a pool that
// takes blocks back from any thread, not just atomic counts: a block freed here goes onto the
// free list of the thread that drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace Tree::detail {

// Blocks of one size for one thread: handed out from a free list, else carved from 64 KiB slabs.
// When the thread's last block of this size is freed, all its slabs go back to the system, so
// that nothing outlives the last set.
template <std::size_t Size, std::size_t Align>
class node_pool {
  union block {
    block* next_free;
    alignas(Align) std::byte bytes[Size];
  };
  struct slab_header {
    slab_header* next;
  };
  static constexpr std::size_t slab_blocks = std::size_t{64} * 1024 / sizeof(block);
  static_assert(sizeof(slab_header) <= sizeof(block) &&
                alignof(block) <= alignof(std::max_align_t));

  struct thread_state {
    block* free = nullptr;
    block* fresh = nullptr;  // the part of the newest slab never handed out yet
    block* fresh_end = nullptr;
    slab_header* slabs = nullptr;
    std::size_t live = 0;
  };
  static inline thread_local thread_state local;

 public:
  // A block of Size bytes aligned to Align. Throws std::bad_alloc.
  static void* allocate() {
    thread_state& s = local;
    block* b = s.free;
    if (b != nullptr) {
      s.free = b->next_free;
      __builtin_prefetch(s.free, 1);  // the next block to hand out may be long out of the cache
    } else {
      if (s.fresh == s.fresh_end) add_slab(s);
      b = s.fresh++;
    }
    ++s.live;
    return b;
  }

  static void deallocate(void* p) noexcept {
    thread_state& s = local;
    block* b = static_cast<block*>(p);
    b->next_free = s.free;
    s.free = b;
    if (--s.live == 0) release_slabs(s);
  }

  // Blocks of this size in use on the calling thread: 0 once all its sets are gone.
  static std::size_t live_blocks() noexcept { return local.live; }

 private:
  static void add_slab(thread_state& s) {
    block* blocks = static_cast<block*>(::operator new(slab_blocks * sizeof(block)));
    auto* header = new (blocks) slab_header{s.slabs};  // the first block holds the slab's link
    s.slabs = header;
    s.fresh = blocks + 1;
    s.fresh_end = blocks + slab_blocks;
  }

  static void release_slabs(thread_state& s) noexcept {
    for (slab_header* slab = s.slabs; slab != nullptr;) {
      slab_header* next = slab->next;
      ::operator delete(static_cast<void*>(slab));
      slab = next;
    }
    s = thread_state{};
  }
};

// Base of a node that node_ref shares.
class ref_counted {
 protected:
  ref_counted() noexcept = default;
  ~ref_counted() = default;

 public:
  ref_counted(const ref_counted&) = delete;
  ref_counted& operator=(const ref_counted&) = delete;

 private:
  template <class Node>
  friend class node_ref;
  mutable std::uint32_t references_ = 1;
};

// A counted reference to an immutable Node, or to none.
template <class Node>
class node_ref {
 public:
  constexpr node_ref() noexcept = default;

  // A new Node built from args, holding the only reference to it. Allocates one block.
  template <class... Args>
  static node_ref make(Args&&... args) {
    void* block = pool<>::allocate();
    try {
      return node_ref(new (block) Node(std::forward<Args>(args)...));
    } catch (...) {
      pool<>::deallocate(block);
      throw;
    }
  }

  node_ref(const node_ref& other) noexcept : node_(other.node_) {
    if (node_ != nullptr) ++node_->references_;
  }
  node_ref(node_ref&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  node_ref& operator=(node_ref other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  ~node_ref() {
    if (node_ != nullptr && --node_->references_ == 0) destroy(node_);
  }

  const Node* get() const noexcept { return node_; }

  // The pool that Node's blocks come from. Named where it is used, so that Node may still be
  // incomplete where node_ref is declared.
  template <class N = Node>
  using pool = node_pool<sizeof(N), alignof(N)>;

 private:
  explicit node_ref(const Node* node) noexcept : node_(node) {}

  // Kept out of line so that the destructor, which runs for every handle, is not recursive and
  // can be inlined; most handles die without being the last reference.
  [[gnu::noinline]] static void destroy(const Node* node) noexcept {
    node->~Node();
    pool<>::deallocate(const_cast<Node*>(node));
  }

  const Node* node_ = nullptr;
};

}  // namespace Tree::detail
