// The trees a builder changes in place. The join (avl_join.hpp) runs on them as it runs on the
// immutable trees, through the same three things it does with a node: take it apart, build one,
// read its height. Here taking a node apart unlinks it from its subtrees, and building one links
// an unlinked node back in, rewriting its links, height and summary where they are. A node the
// builder alone holds is changed so with no block allocated or freed, no element copied and no
// count changed. Every tree the join builds has the shape it would have built of new nodes.
//
// Nothing but the builder may reach a node it changes. A node it reaches through nodes it alone
// holds, and holds alone itself, is its own. A node with other holders is copied the first time it
// is taken apart, into a block put aside before the change began and lent to it
// (spare_blocks.hpp); its subtrees, which the copy now shares, are copied in turn if they are
// reached. So once a change has begun, nothing in it can fail, provided the nodes copy without
// throwing.
#pragma once

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>

#include <avlset/detail/node.hpp>
#include <avlset/detail/spare_blocks.hpp>

namespace Tree::detail {

// Whether trees of these nodes can be relinked in place: a node relinked halfway through a
// change must not throw, so neither may its summary. (Whether shared nodes can be copied there
// too is up to the elements' copies: tree_builder.hpp.)
template <class E, class M, class S>
inline constexpr bool relinkable_in_place =
    S::template nothrow<E>&& std::is_nothrow_move_assignable_v<typename S::kept>;

template <class E, class M, class S>
class loose_node;

// A subtree that the builder alone reaches, through nodes it alone holds. Its root may have other
// holders still, and is copied when taken apart. Moved, never copied, as the ownership it stands
// for is.
template <class E, class M, class S>
class owned_tree {
 public:
  using node_type = tree_node<E, M, S>;
  using spare = spare_blocks<node_type, M>;

  owned_tree() noexcept = default;
  explicit owned_tree(tree<E, M, S> t) noexcept : tree_(std::move(t)) {}
  owned_tree(owned_tree&&) noexcept = default;
  owned_tree& operator=(owned_tree&&) noexcept = default;

  explicit operator bool() const noexcept { return static_cast<bool>(tree_); }
  const node_type* operator->() const noexcept { return tree_.operator->(); }

  // The tree, for a holder of immutable trees again.
  tree<E, M, S> release() && noexcept { return std::move(tree_); }

  // The root unlinked from its subtrees, and they, each a tree the builder alone reaches. A root
  // with other holders is first replaced by a copy that is the builder's own.
  struct parts {
    owned_tree left;
    loose_node<E, M, S> key;
    owned_tree right;
  };
  parts take_apart() && noexcept {
    if (!tree_.root_.sole()) {
      if constexpr (std::is_nothrow_copy_constructible_v<E>) {
        const node_type& shared = *tree_;
        tree_ = tree<E, M, S>(node_ref<node_type, M>::make_in(
            spare::lent::blocks().take(), shared.height, shared.left, shared.value, shared.right));
      } else {
        // Never: of elements whose copies may throw, a builder changes in place only a tree it
        // shares with nothing (tree_builder.hpp).
        std::terminate();
      }
    }
    node_type& root = const_cast<node_type&>(*tree_);
    return {owned_tree(std::move(root.left)), loose_node<E, M, S>(std::move(tree_)),
            owned_tree(std::move(root.right))};
  }

 private:
  tree<E, M, S> tree_;
};

// A node the builder alone holds, unlinked from its subtrees: the key of a join, which node()
// links back in.
template <class E, class M, class S>
class loose_node {
 public:
  loose_node() noexcept = default;
  explicit loose_node(tree<E, M, S> t) noexcept : tree_(std::move(t)) {}
  loose_node(loose_node&&) noexcept = default;
  loose_node& operator=(loose_node&&) noexcept = default;

  owned_tree<E, M, S> linked(owned_tree<E, M, S> l, owned_tree<E, M, S> r) && noexcept {
    const_cast<tree_node<E, M, S>&>(*tree_).relink(std::move(l).release(), std::move(r).release());
    return owned_tree<E, M, S>(std::move(tree_));
  }

 private:
  tree<E, M, S> tree_;
};

template <class E, class M, class S>
[[gnu::always_inline]] inline int height(const owned_tree<E, M, S>& t) noexcept {
  return t ? t->height : 0;
}

template <class E, class M, class S>
[[gnu::always_inline]] inline auto take_apart(owned_tree<E, M, S>&& t) noexcept {
  return std::move(t).take_apart();
}

template <class E, class M, class S>
[[gnu::always_inline]] inline owned_tree<E, M, S> node(owned_tree<E, M, S> l, loose_node<E, M, S> k,
                                                       owned_tree<E, M, S> r) noexcept {
  return std::move(k).linked(std::move(l), std::move(r));
}

}  // namespace Tree::detail
