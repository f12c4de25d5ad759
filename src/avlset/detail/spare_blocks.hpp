// Blocks put aside for the nodes a change may have to build once it has begun, so that nothing it
// does from then on can fail: a builder's change copies the nodes it shares as it reaches them,
// and an allocation failing halfway would leave a tree half changed.
#pragma once

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

namespace Tree::detail {

// Blocks of Node's size and alignment from Memory's blocks, kept until taken or until this ends.
// Copying gives an empty store: blocks belong to one holder.
template <class Node, class Memory>
class spare_blocks {
  using blocks = typename Memory::template blocks<sizeof(Node), alignof(Node)>;

 public:
  spare_blocks() noexcept = default;
  spare_blocks(const spare_blocks&) noexcept {}
  spare_blocks(spare_blocks&& other) noexcept : held_(std::move(other.held_)) {}
  spare_blocks& operator=(const spare_blocks&) noexcept { return *this; }
  spare_blocks& operator=(spare_blocks&& other) noexcept {
    std::swap(held_, other.held_);
    return *this;
  }
  ~spare_blocks() {
    for (void* block : held_)
      blocks::deallocate(block);
  }

  // Holds at least n blocks: O(1) when it does already, else one allocation for each missing.
  // Throws std::bad_alloc, holding what it held before.
  void keep_at_least(std::size_t n) {
    if (held_.size() >= n) return;
    const std::size_t before = held_.size();
    held_.reserve(n);
    try {
      while (held_.size() < n)
        held_.push_back(blocks::allocate());
    } catch (...) {
      while (held_.size() > before) {
        blocks::deallocate(held_.back());
        held_.pop_back();
      }
      throw;
    }
  }

  // A block put aside. Should a caller have asked for too few, which a debug build reports, a new
  // one: a failure to allocate it ends the program, in the change that cannot fail.
  void* take() {
    assert(!held_.empty() && "a change copied more nodes than were put aside for it");
    if (held_.empty()) [[unlikely]]
      return blocks::allocate();
    void* block = held_.back();
    held_.pop_back();
    return block;
  }

  // These blocks, lent for the length of one change to the code that copies nodes on this
  // thread, so that the trees it passes around need not carry them.
  class lent {
   public:
    explicit lent(spare_blocks& blocks) noexcept : before_(std::exchange(current, &blocks)) {}
    ~lent() { current = before_; }
    lent(const lent&) = delete;
    lent& operator=(const lent&) = delete;

    // The blocks lent on this thread. Only a change that has lent them calls this.
    static spare_blocks& blocks() noexcept { return *current; }

   private:
    spare_blocks* before_;
  };

 private:
  static inline thread_local spare_blocks* current = nullptr;

  std::vector<void*> held_;
};

}  // namespace Tree::detail
