// The saving and loading of trees in cereal archives, declared for the set and map modules and
// the compact sets, which declare their members that save and load; <avlset/cereal.hpp> defines
// all of them, so that only a program that saves or loads needs cereal.
#pragma once

#include <cstddef>

#include <avlset/memory.hpp>
#include <avlset/ordering.hpp>

namespace Tree::detail {

// How the trees of a module whose nodes hold what Contents says are saved and loaded.
template <ordering Ord, memory_policy Memory, class Contents, class Summary>
struct archiving;

// How the compact sets of leaves of up to Capacity elements are saved and loaded.
template <ordering Ord, memory_policy Memory, std::size_t Capacity>
struct compact_archiving;

// A tree in an archive, as archive(...) takes it: Handle is the tree, or the const tree that can
// be saved but not loaded into.
template <class Archiving, class Handle>
struct archived_tree;

}  // namespace Tree::detail
