// What a builder holds, and the rules by which it changes it in place (builder_algorithms.hpp):
// the tree, whether any node of it may be shared, the blocks put aside for copies of shared
// nodes, and a count of its changes, by which a change sees that the user's code it called (a
// copy, an update's function) reached back into the builder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <avlset/detail/builder_algorithms.hpp>

namespace Tree::detail {

template <ordering Ord, memory_policy Memory, class Contents, class Summary>
class tree_builder {
  using editing = builder_algorithms<Ord, Memory, Contents, Summary>;

 public:
  using tree = typename editing::tree;
  using key = typename editing::key;
  using element = typename editing::element;
  using path = typename editing::path;

  tree_builder() noexcept = default;
  // The nodes of s are shared with s.
  explicit tree_builder(tree s) noexcept : built_(std::move(s)), may_share_(bool(built_)) {}
  // A copy shares every node with the original, which from then on copies what it changes too.
  // An assignment counts as a change; the tree it replaces ends last, so that its elements'
  // destructors see the builder as assigned.
  tree_builder(const tree_builder& other) noexcept
      : built_(other.built_), may_share_(other.may_share_ = bool(built_)) {}
  tree_builder& operator=(const tree_builder& other) noexcept {
    if (this != &other) {
      const tree replaced = std::exchange(built_, other.built_);
      may_share_ = other.may_share_ = bool(built_);
      ++changes_;
    }
    return *this;
  }
  tree_builder(tree_builder&& other) noexcept
      : built_(std::move(other.built_)),
        may_share_(other.may_share_),
        changes_(++other.changes_),
        spare_(std::move(other.spare_)) {}
  tree_builder& operator=(tree_builder&& other) noexcept {
    if (this != &other) {
      const tree replaced = std::exchange(built_, std::move(other.built_));
      may_share_ = other.may_share_;
      changes_ = std::max(changes_, ++other.changes_) + 1;
      spare_ = std::move(other.spare_);
    }
    return *this;
  }

  const tree& built() const noexcept { return built_; }

  // The tree, handed out: its nodes are shared from then on, which counts as a change, since a
  // change under way must then copy them.
  tree hand_out() const noexcept {
    may_share_ = may_share_ || bool(built_);
    ++changes_;
    return built_;
  }

  // Whether the next change can be made in place. Copies of shared nodes come halfway through a
  // change, so where elements' copies may throw, only a tree that shares nothing can be. A tree
  // too tall for a path, which no balanced join builds, never is.
  bool in_place() const noexcept {
    if constexpr (editing::relinks_in_place) {
      return path::fits(built_) && (editing::copies_in_place || !may_share_);
    } else {
      return false;
    }
  }

  // The element whose key equals x, or null, and the way there in p. The calls of compare are
  // those of the members' split.
  const element* search(const key& x, path& p) const { return editing::search(built_, x, p); }

  // A count that every change moves on: a change that calls the user's code between its search
  // and its relinking compares it before and after, and searches again if the code changed the
  // builder.
  std::uint64_t changes() const noexcept { return changes_; }

  // fresh, a new node of one element, where p, a search for its key since the last change, went,
  // in place of the element found there, if any. Allocates the blocks for copies first, and may
  // throw std::bad_alloc only then.
  void put(const path& p, tree fresh) {
    put_aside();
    typename editing::unlinked dropped;
    built_ = editing::put(std::move(built_), p, std::move(fresh), spare_, dropped);
    ++changes_;
  }  // the node replaced, if any, ends here, its element's destructor seeing the tree changed

  // Without the element that p, a search since the last change, found. As put.
  void erase(const path& p) {
    put_aside();
    typename editing::unlinked dropped;
    built_ = editing::erase(std::move(built_), p, spare_, dropped);
    ++changes_;
  }

  // The tree a persistent member made of this one: whether it is another tree, as the members
  // give the tree itself when they change nothing.
  bool replace(tree next) noexcept {
    const bool changed = next != built_;
    built_ = std::move(next);
    ++changes_;
    return changed;
  }

 private:
  void put_aside() {
    if (may_share_) spare_.keep_at_least(editing::most_copies(built_));
  }

  tree built_;
  // Whether any node may be held by a tree other than this builder's: not for a builder that
  // started empty and has handed nothing out, which therefore needs no blocks put aside.
  mutable bool may_share_ = false;
  mutable std::uint64_t changes_ = 0;
  typename editing::spare spare_;
};

}  // namespace Tree::detail
