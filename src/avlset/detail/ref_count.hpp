// Node ownership: every node carries its own count of the references to it (an intrusive count,
// so that a handle is one pointer and a node one block), and node_ref is the handle that keeps
// the count.
//
// A node changes only while one builder holds it alone (in_place.hpp), and is destroyed when
// its last reference goes; destroying it releases its children in turn, so the depth of that
// recursion is the height of the tree. Where destroying a node's element may release sets of its
// own (sets of sets, nested to any depth), the recursion is bounded, and the nodes that fall due
// beyond it wait their turn instead (nested_destruction below).
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include <avlset/detail/dropping.hpp>

namespace Tree::detail {

template <class Node, class Memory>
class node_ref;

// Destroys nodes whose destruction may release other nodes through an element's destructor
// (sets of sets, nested to any depth) with a stack of bounded depth. Up to a budget of nested
// destructions on a thread, each goes at once, as any destructor would, so that a set an
// element's destructor builds and drops is gone before that destructor returns. Beyond the
// budget, the nodes that fall due wait in a list, which the destruction at the budget's edge
// works through before it returns: every node is destroyed, on the thread that dropped the last
// set, but a set dropped by a destructor that deep is destroyed only after that destructor has
// returned.
class nested_destruction {
 public:
  using destroy_function = void (*)(const void*) noexcept;

  static void run(const void* node, destroy_function destroy) noexcept {
    state& s = current;
    if (s.depth < depth_budget) {
      ++s.depth;
      destroy(node);
      --s.depth;
    } else if (s.draining) {
      // If the list cannot grow, the node goes at once, one level deeper on the stack.
      if (!s.push({node, destroy})) destroy(node);
    } else {
      s.draining = true;
      destroy(node);
      while (s.size != 0) {
        const entry next = s.entries()[--s.size];
        next.destroy(next.node);
      }
      s.release_overflow();
      s.draining = false;
    }
  }

 private:
  // Dropping a set nested far beyond the budget took 12 to 24 KiB of stack in optimised builds,
  // about 75 KiB unoptimised, and up to 210 KiB unoptimised under AddressSanitizer (clang 14).
  // A set of sets of strings, or any set of a size memory can hold, stays well within it: each
  // level of nesting adds the height of a tree, at most 1.44 log2 of its size.
  static constexpr int depth_budget = 256;

  struct entry {
    const void* node;
    destroy_function destroy;
  };

  // A tree taken apart from its root waits with about twice its height in the list, so the list
  // lives in the thread's own storage; one longer than that is taken from malloc and given back
  // as soon as the list is done.
  struct state {
    static constexpr std::size_t in_place = 64;
    int depth = 0;  // destructions under way on this thread, up to the budget
    bool draining = false;
    std::size_t size = 0, capacity = in_place;
    entry* overflow = nullptr;  // in use instead of local when not null
    entry local[in_place]{};

    entry* entries() noexcept { return overflow != nullptr ? overflow : local; }
    bool push(entry e) noexcept {
      if (size == capacity && !grow()) return false;
      entries()[size++] = e;
      return true;
    }
    bool grow() noexcept {
      auto* more = static_cast<entry*>(std::malloc(2 * capacity * sizeof(entry)));
      if (more == nullptr) return false;
      std::memcpy(more, entries(), size * sizeof(entry));
      std::free(overflow);
      overflow = more;
      capacity *= 2;
      return true;
    }
    void release_overflow() noexcept {
      std::free(overflow);
      overflow = nullptr;
      capacity = in_place;
    }
  };
  static thread_local state current;
};
inline constinit thread_local nested_destruction::state nested_destruction::current;

// The way into a count for handles other than node_ref: the compact trees' links to their nodes
// and blocks (compact_storage.hpp).
struct count_access;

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
  friend struct count_access;

  // Always inlined, as the handles that call them are (below).
  [[gnu::always_inline]] void add_reference() const noexcept {
    references_.fetch_add(1, std::memory_order_relaxed);
  }

  // Whether the reference dropped was the last. A count of one needs no atomic update: no other
  // thread holds a reference that could change it.
  [[gnu::always_inline]] bool drop_reference() const noexcept {
    return sole_reference() || references_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

  // Whether the one asking holds the only reference. Acquiring, so that a node whose other
  // references were dropped on other threads is seen as they left it.
  [[gnu::always_inline]] bool sole_reference() const noexcept {
    return references_.load(std::memory_order_acquire) == 1;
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
  friend struct count_access;

  [[gnu::always_inline]] void add_reference() const noexcept { ++references_; }
  [[gnu::always_inline]] bool drop_reference() const noexcept { return --references_ == 0; }
  [[gnu::always_inline]] bool sole_reference() const noexcept { return references_ == 1; }

  mutable std::uint32_t references_ = 1;
};

// A counted reference to a Node, or to none. Node derives from Memory's count, and its
// blocks come from Memory's blocks.
template <class Node, class Memory>
class node_ref {
 public:
  constexpr node_ref() noexcept = default;

  // A new Node built from args, holding the only reference to it. Allocates one block.
  template <class... Args>
  [[gnu::always_inline]] static node_ref make(Args&&... args) {
    void* block = blocks<>::allocate();
    if constexpr (std::is_nothrow_constructible_v<Node, Args&&...>) {
      // Nothing to undo, so nothing that keeps the compiler from inlining the whole of it.
      return node_ref(new (block) Node(std::forward<Args>(args)...));
    } else {
      try {
        return node_ref(new (block) Node(std::forward<Args>(args)...));
      } catch (...) {
        blocks<>::deallocate(block);
        throw;
      }
    }
  }

  // A new Node built from args in block, a block from Node's blocks that it then owns, for a
  // caller that has put the block aside so that nothing can fail here (spare_blocks.hpp).
  template <class... Args>
  requires std::is_nothrow_constructible_v<Node, Args&&...>
  static node_ref make_in(void* block, Args&&... args) noexcept {
    return node_ref(new (block) Node(std::forward<Args>(args)...));
  }

  // Every handle is copied, moved and dropped through these, on every path of every operation:
  // they are always inlined, whatever the optimiser's budget. The last drop, which frees the node,
  // is a call (destroy), since freeing recurses into the subtrees.
  [[gnu::always_inline]] node_ref(const node_ref& other) noexcept : node_(other.node_) {
    if (node_ != nullptr) node_->add_reference();
  }
  [[gnu::always_inline]] node_ref(node_ref&& other) noexcept
      : node_(std::exchange(other.node_, nullptr)) {}
  [[gnu::always_inline]] node_ref& operator=(node_ref other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  [[gnu::always_inline]] ~node_ref() {
    if (node_ != nullptr && node_->drop_reference()) destroy(node_);
  }

  const Node* get() const noexcept { return node_; }

  // Where Node's blocks come from. Named where it is used, so that Node may still be incomplete
  // where node_ref is declared.
  template <class N = Node>
  using blocks = typename Memory::template blocks<sizeof(N), alignof(N)>;

 private:
  // The one place that takes a node's references over (node.hpp), and the one that changes nodes
  // it alone holds (in_place.hpp).
  template <class, class, class>
  friend class taken_apart;
  template <class, class, class>
  friend class owned_tree;

  explicit node_ref(const Node* node) noexcept : node_(node) {}

  // Whether this handle holds the only reference to its node: then nothing else can reach the
  // node, and whoever takes it apart may take its references to other nodes over instead of
  // counting new ones (adopting, below).
  [[gnu::always_inline]] bool sole() const noexcept {
    return node_ != nullptr && node_->sole_reference();
  }

  // A handle that takes over the reference `held` holds, without counting one more: for the
  // references of a node whose last handle then ends it with end_adopted, which leaves them alone.
  [[gnu::always_inline]] static node_ref adopting(const node_ref& held) noexcept {
    return node_ref(held.node_);
  }

  // Ends the node this handle holds the only reference to, whose references to other nodes were
  // taken over by adopting: the node's own destroy_unadopted destroys what else it holds, and its
  // block is freed. The handle is left empty.
  [[gnu::always_inline]] void end_adopted() noexcept {
    assert(sole());
    const Node* node = std::exchange(node_, nullptr);
    node->destroy_unadopted();
    blocks<>::deallocate(const_cast<Node*>(node));
  }

  // Kept out of line so that the destructor, which runs for every handle, is not recursive and
  // can be inlined; most handles die without being the last reference.
  [[gnu::noinline]] static void destroy(const Node* node) noexcept {
    const drop_scope dropping;
    if constexpr (Node::destruction_may_nest) {
      nested_destruction::run(node, destroy_now);
    } else {
      destroy_now(node);
    }
  }

  // Sets whose counts threads may share, of elements that may be destroyed on several threads at
  // once, can be freed by several threads: a tall node's subtrees then go at once, where
  // split_release has a fork. Node has a height and subtree_references().
  static constexpr bool may_split_release =
      std::is_same_v<typename Memory::count, atomic_count> && Node::destruction_may_fork;

  static void destroy_now(const void* p) noexcept {
    const Node* node = static_cast<const Node*>(p);
    if constexpr (may_split_release) {
      if (node->height >= split_release::grain()) [[unlikely]] {
        if (const split_release::fork_function fork = split_release::fork()) {
          release_in_halves(node, fork);
          return;
        }
      }
    }
    node->~Node();
    blocks<>::deallocate(const_cast<Node*>(node));
  }

  // The node's references to its subtrees are taken over and dropped by fork, which may run them
  // on two threads; then the node ends, as it would after its subtrees without a fork.
  [[gnu::noinline]] static void release_in_halves(const Node* node,
                                                  split_release::fork_function fork) noexcept {
    const auto& [held_left, held_right] = node->subtree_references();
    node_ref left = adopting(held_left), right = adopting(held_right);
    fork(drop_reference_at, &left, &right);
    node->destroy_unadopted();
    blocks<>::deallocate(const_cast<Node*>(node));
  }
  static void drop_reference_at(void* reference) noexcept {
    *static_cast<node_ref*>(reference) = node_ref();
  }

  const Node* node_ = nullptr;
};

}  // namespace Tree::detail
