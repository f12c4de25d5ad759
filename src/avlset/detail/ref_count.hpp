// Node ownership: every node carries its own count of the references to it (an intrusive count,
// so that a handle is one pointer and a node one block), and node_ref is the handle that keeps
// the count.
//
// A node is built once, never changes, and is destroyed when its last reference goes; destroying
// it releases its children in turn, so the depth of that recursion is the height of the tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace Tree::detail {

template <class Node, class Memory>
class node_ref;

// A count that threads may change at once: sets that hold it may be shared between threads.
class atomic_count {
 protected:
  atomic_count() noexcept = default;
  ~atomic_count() = default;

 public:
  atomic_count(const atomic_count&) = delete;
  atomic_count& operator=(const atomic_count&) = delete;

 private:
  template <class, class>
  friend class node_ref;

  void add_reference() const noexcept { references_.fetch_add(1, std::memory_order_relaxed); }

  // Whether the reference dropped was the last. A count of one needs no atomic update: no other
  // thread holds a reference that could change it.
  bool drop_reference() const noexcept {
    return references_.load(std::memory_order_acquire) == 1 ||
           references_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

  mutable std::atomic<std::uint32_t> references_{1};
};

// A count for sets that never leave the thread that built them.
class plain_count {
 protected:
  plain_count() noexcept = default;
  ~plain_count() = default;

 public:
  plain_count(const plain_count&) = delete;
  plain_count& operator=(const plain_count&) = delete;

 private:
  template <class, class>
  friend class node_ref;

  void add_reference() const noexcept { ++references_; }
  bool drop_reference() const noexcept { return --references_ == 0; }

  mutable std::uint32_t references_ = 1;
};

// A counted reference to an immutable Node, or to none. Node derives from Memory's count, and its
// blocks come from Memory's blocks.
template <class Node, class Memory>
class node_ref {
 public:
  constexpr node_ref() noexcept = default;

  // A new Node built from args, holding the only reference to it. Allocates one block.
  template <class... Args>
  static node_ref make(Args&&... args) {
    void* block = blocks<>::allocate();
    try {
      return node_ref(new (block) Node(std::forward<Args>(args)...));
    } catch (...) {
      blocks<>::deallocate(block);
      throw;
    }
  }

  node_ref(const node_ref& other) noexcept : node_(other.node_) {
    if (node_ != nullptr) node_->add_reference();
  }
  node_ref(node_ref&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  node_ref& operator=(node_ref other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  ~node_ref() {
    if (node_ != nullptr && node_->drop_reference()) destroy(node_);
  }

  const Node* get() const noexcept { return node_; }

  // Where Node's blocks come from. Named where it is used, so that Node may still be incomplete
  // where node_ref is declared.
  template <class N = Node>
  using blocks = typename Memory::template blocks<sizeof(N), alignof(N)>;

 private:
  explicit node_ref(const Node* node) noexcept : node_(node) {}

  // Kept out of line so that the destructor, which runs for every handle, is not recursive and
  // can be inlined; most handles die without being the last reference.
  [[gnu::noinline]] static void destroy(const Node* node) noexcept {
    node->~Node();
    blocks<>::deallocate(const_cast<Node*>(node));
  }

  const Node* node_ = nullptr;
};

}  // namespace Tree::detail
