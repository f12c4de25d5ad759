// Ownership of tree nodes, in one place so that the algorithms above never see it.
//
// Every node carries its own count of the references to it (an intrusive count: one allocation
// per node, and a handle is one pointer). A node is built once, never changes, and is destroyed
// when its last reference goes; destroying it releases its children in turn, so the depth of
// that recursion is the height of the tree.
//
// The counts are plain integers: a node, and so a set, must not be shared between threads.
#pragma once

#include <cstdint>
#include <utility>

namespace Tree::detail {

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

  // A new Node built from args, holding the only reference to it. Allocates.
  template <class... Args>
  static node_ref make(Args&&... args) {
    return node_ref(new Node(std::forward<Args>(args)...));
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
    if (node_ != nullptr && --node_->references_ == 0) delete node_;
  }

  const Node* get() const noexcept { return node_; }

 private:
  explicit node_ref(const Node* node) noexcept : node_(node) {}

  const Node* node_ = nullptr;
};

}  // namespace Tree::detail
