// The rules of the compact trees, checked, and what a test shows of one: its shape with its
// elements and heights, and the blocks it reaches.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <avlset/compact.hpp>

#include "test_support.hpp"

namespace test {

// The first broken rule of a compact tree, or nothing: nodes hold more than a leaf's worth,
// neither child is empty, their heights are what the node keeps and differ by one at most, and the
// node's height and size follow from them; a leaf holds 1 to Capacity elements, strictly
// increasing, in the smallest size class that holds them, at a height at which some AVL tree
// holds them; the order runs across leaves and nodes. A set handed out is a node, a whole leaf, or
// empty, and an empty one keeps no block.
template <Tree::ordering Ord, class E, class M, std::size_t C>
std::string violation(const Tree::detail::compact_tree<E, M, C>& t,
                      balance /*always checked*/ = balance::checked) {
  using T = Tree::detail::compact_tree<E, M, C>;
  std::string found;
  const E* last = nullptr;
  const auto broken = [&found](bool fault, const std::string& what) {
    if (fault && found.empty()) found = what;
  };
  const auto in_order = [&](const E& x) {
    broken(last != nullptr && Ord::compare(*last, x) >= 0, "out of order");
    last = &x;
  };
  // The subtree's size.
  const auto walk = [&](auto& self, const typename T::link& l, int height) -> std::size_t {
    broken(!l, "a node with an empty child");
    if (!l || !found.empty()) return 0;
    if (l.is_leaf()) {
      const auto* leaf = l.as_leaf();
      broken(leaf->size < 1 || leaf->size > C, "a leaf of " + std::to_string(leaf->size));
      const auto& capacities = T::leaf_type::classes::capacities;
      broken(capacities[leaf->size_class] < leaf->size ||
                 (leaf->size_class > 0 && capacities[leaf->size_class - 1] >= leaf->size),
             "a leaf in a size class not the smallest");
      broken(!Tree::detail::fits_height(leaf->size, height),
             std::to_string(leaf->size) + " elements at height " + std::to_string(height));
      for (std::size_t i = 0; i < leaf->size; ++i)
        in_order(leaf->elements()[i]);
      return leaf->size;
    }
    const auto& n = *l.as_node();
    broken(n.height != height, "a node's height is not the one its parent keeps");
    broken(std::abs(int{n.left_height} - int{n.right_height}) > 1, "unbalanced");
    broken(n.height != 1 + std::max(n.left_height, n.right_height), "a height not 1 + the taller");
    const std::size_t left = self(self, n.left, n.left_height);
    in_order(n.value);
    const std::size_t right = self(self, n.right, n.right_height);
    broken(n.size != left + 1 + right, "a node's size is not its subtree's");
    broken(n.size <= C, "a node with no more than a leaf's worth");
    return n.size;
  };
  if (!t) {
    broken(static_cast<bool>(t.root_link()), "an empty set keeps a block");
    return found;
  }
  broken(!t.is_node() && !t.is_whole_leaf(), "a set handed out is part of a leaf");
  const std::size_t size = walk(walk, t.root_link(), t.height());
  broken(found.empty() && size != t.size(), "the set's size is not its tree's");
  return found;
}

template <class E, class M, std::size_t C>
std::vector<E> elements(const Tree::detail::compact_tree<E, M, C>& t) {
  return std::vector<E>(t.begin(), t.end());
}

// Nodes as (left value right)h, leaves as [elements]h, at the heights their parents keep.
template <class T>
void append_compact_shape(const typename T::link& l, int height, std::ostream& out) {
  if (!l) {
    out << "-";
  } else if (l.is_leaf()) {
    out << "[";
    for (std::size_t i = 0; i < l.as_leaf()->size; ++i)
      out << (i > 0 ? " " : "") << l.as_leaf()->elements()[i];
    out << "]" << height;
  } else {
    const auto& n = *l.as_node();
    out << "(";
    append_compact_shape<T>(n.left, n.left_height, out);
    out << " " << n.value << " ";
    append_compact_shape<T>(n.right, n.right_height, out);
    out << ")" << height;
  }
}
template <class E, class M, std::size_t C>
std::string shape(const Tree::detail::compact_tree<E, M, C>& t) {
  using T = Tree::detail::compact_tree<E, M, C>;
  std::ostringstream out;
  if (!t && !t.root_link()) return "";  // as the binary trees show the empty one
  if (t.is_node() || t.is_whole_leaf()) {
    append_compact_shape<T>(t.root_link(), t.height(), out);
  } else {
    out << "slice " << t.first_index() << "+" << t.size() << " of ";
    append_compact_shape<T>(t.root_link(), t.height(), out);
  }
  return out.str();
}
template <class T>
std::string shape(const std::pair<T, T>& parts) {
  return shape(parts.first) + " | " + shape(parts.second);
}

// The blocks a tree reaches, to see what two versions share.
template <class T>
void blocks_of(const typename T::link& l, std::unordered_set<const void*>& into) {
  if (!l || !into.insert(l.address()).second || l.is_leaf()) return;
  blocks_of<T>(l.as_node()->left, into);
  blocks_of<T>(l.as_node()->right, into);
}

// How many blocks of result are in none of the inputs: what an operation had to build.
template <class E, class M, std::size_t C>
std::size_t new_nodes(const Tree::detail::compact_tree<E, M, C>& result,
                      std::initializer_list<Tree::detail::compact_tree<E, M, C>> inputs) {
  using T = Tree::detail::compact_tree<E, M, C>;
  std::unordered_set<const void*> old, fresh;
  for (const auto& input : inputs)
    blocks_of<T>(input.root_link(), old);
  blocks_of<T>(result.root_link(), fresh);
  std::size_t count = 0;
  for (const void* b : fresh)
    count += old.count(b) == 0 ? 1 : 0;
  return count;
}

}  // namespace test
