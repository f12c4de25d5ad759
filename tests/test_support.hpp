// The invariant checker, builders, memory policies and failure matchers shared by the tree tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <avlset/detail/summary.hpp>
#include <avlset/tree.hpp>

#include "common.hpp"

namespace test {

template <class E, class Memory = Tree::sharable_memory>
using tree = Tree::detail::tree<E, Memory>;

// Runs work on a thread whose whole stack is stack_bytes.
inline void on_small_stack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, stack_bytes), 0);
  pthread_t thread;
  auto run = [](void* w) -> void* {
    (*static_cast<std::function<void()>*>(w))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attributes, run, &work), 0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  ::pthread_attr_destroy(&attributes);
}

// A memory policy that takes its blocks from Memory and counts those in use, so that a test sees
// a leaked node under any policy, the system allocator's included.
template <class Memory>
struct counted {
  using counting = Memory;
  using count = typename Memory::count;
  static inline std::atomic<std::int64_t> in_use{0};
  template <std::size_t Size, std::size_t Align>
  struct blocks {
    using from = typename Memory::template blocks<Size, Align>;
    static void* allocate() {
      void* block = from::allocate();
      in_use.fetch_add(1, std::memory_order_relaxed);
      return block;
    }
    static void deallocate(void* block) noexcept {
      in_use.fetch_sub(1, std::memory_order_relaxed);
      from::deallocate(block);
    }
  };
};

// Node allocations that fail on demand, as the pool's does when the system refuses it memory:
// tick is called before each one, and fails it by throwing.
template <void (*tick)()>
struct failing_allocation {
  using count = Tree::sharable_memory::count;
  template <std::size_t Size, std::size_t Align>
  struct blocks {
    using from = Tree::sharable_memory::blocks<Size, Align>;
    static void* allocate() {
      tick();
      return from::allocate();
    }
    static void deallocate(void* block) noexcept { from::deallocate(block); }
  };
};

// The memory policies that the core suites run under, and the names their tests carry.
using memory_policies =
    ::testing::Types<Tree::sharable_memory, Tree::single_thread_memory, Tree::system_memory>;
using counted_memory_policies =
    ::testing::Types<counted<Tree::sharable_memory>, counted<Tree::single_thread_memory>,
                     counted<Tree::system_memory>>;

template <class Memory>
std::string policy_name() {
  if constexpr (std::same_as<Memory, Tree::sharable_memory>) return "sharable";
  if constexpr (std::same_as<Memory, Tree::single_thread_memory>) return "single_thread";
  if constexpr (std::same_as<Memory, Tree::system_memory>) return "system";
  if constexpr (requires { typename Memory::counting; })
    return "counted_" + policy_name<typename Memory::counting>();
}

struct policy_names {
  template <class Memory>
  static std::string GetName(int) {
    return policy_name<Memory>();
  }
};

// A one-node tree, built without comparing anything.
template <class T>
T leaf(const typename T::value_type& x) {
  return node(T(), x, T());
}

// Matches a call that throws Kind with exactly this message, zero bytes included.
template <class Kind = Failure>
auto fails_with(const std::string& message) {
  return ::testing::Throws<Kind>(::testing::Property(&Kind::message, ::testing::Eq(message)));
}

template <class E, class M, class S>
void append_elements(const Tree::detail::tree<E, M, S>& t, std::vector<E>& out) {
  if (!t) return;
  append_elements(t->left, out);
  out.push_back(t->value);
  append_elements(t->right, out);
}
template <class E, class M, class S>
std::vector<E> elements(const Tree::detail::tree<E, M, S>& t) {
  std::vector<E> out;
  append_elements(t, out);
  return out;
}

template <class E, class M, class S>
void collect_nodes(const Tree::detail::tree<E, M, S>& t, std::unordered_set<const void*>& out) {
  if (!t) return;
  out.insert(&*t);
  collect_nodes(t->left, out);
  collect_nodes(t->right, out);
}
template <class E, class M, class S>
std::unordered_set<const void*> nodes(const Tree::detail::tree<E, M, S>& t) {
  std::unordered_set<const void*> out;
  collect_nodes(t, out);
  return out;
}

// How many nodes of result are in none of the inputs: what an operation had to build.
template <class E, class M, class S>
std::size_t new_nodes(const Tree::detail::tree<E, M, S>& result,
                      std::initializer_list<Tree::detail::tree<E, M, S>> inputs) {
  std::unordered_set<const void*> old;
  for (const auto& input : inputs)
    collect_nodes(input, old);
  std::size_t count = 0;
  for (const void* n : nodes(result))
    count += old.count(n) == 0 ? 1 : 0;
  return count;
}

// A picture of a tree's shape, e.g. "((1)2(3))" for a node 2 with children 1 and 3, each node
// shown by what `shown` reads of it.
template <class E, class M, class S, class Shown>
void append_shape(const Tree::detail::tree<E, M, S>& t, std::ostream& out, const Shown& shown) {
  if (!t) return;
  out << '(';
  append_shape(t->left, out, shown);
  out << shown(*t);
  append_shape(t->right, out, shown);
  out << ')';
}
template <class E, class M, class S, class Shown>
std::string picture_of(const Tree::detail::tree<E, M, S>& t, const Shown& shown) {
  std::ostringstream out;
  append_shape(t, out, shown);
  return out.str();
}
// The shape with every node's element.
template <class E, class M, class S>
std::string shape(const Tree::detail::tree<E, M, S>& t) {
  return picture_of(t, [](const auto& node) -> const E& { return node.value; });
}
// The shape with the height every node stores.
template <class E, class M, class S>
std::string heights(const Tree::detail::tree<E, M, S>& t) {
  return picture_of(t, [](const auto& node) { return node.height; });
}

enum class balance { checked, ignored };

// How a test recomputes what a node keeps of its subtree, from the elements alone: nothing but
// the size, or also the augmentation's summary, whose identity() it combines in for an empty
// child, as the library does not.
template <class Summary>
struct recomputed {
  using value = std::monostate;
  static value identity() { return {}; }
  template <class E>
  static value own(const E&) {
    return {};
  }
  static value combine(value, value) { return {}; }
  static bool stored_as(const typename Summary::kept&, value) { return true; }
};
template <class Aug, class Contents>
struct recomputed<Tree::detail::aug_summary<Aug, Contents>> {
  using value = typename Aug::value;
  static value identity() { return Aug::identity(); }
  template <class E>
  static value own(const E& e) {
    return Contents::template summary_of<Aug>(e);
  }
  static value combine(const value& a, const value& b) { return Aug::combine(a, b); }
  template <class Kept>
  static bool stored_as(const Kept& kept, const value& v) {
    return kept.summary == v;
  }
};

// The first node whose stored size or summary differs from the one recomputed from the
// elements below it; empty when none does, or the nodes keep nothing.
template <class E, class M, class S>
std::string summary_violation(const Tree::detail::tree<E, M, S>& t) {
  if constexpr (!S::sized) {
    return {};
  } else {
    using again = recomputed<S>;
    std::string found;
    auto walk =
        [&](auto& self,
            const Tree::detail::tree<E, M, S>& n) -> std::pair<std::size_t, typename again::value> {
      if (!n) return {0, again::identity()};
      const auto [left_size, left] = self(self, n->left);
      const auto [right_size, right] = self(self, n->right);
      const std::size_t size = left_size + 1 + right_size;
      auto summary = again::combine(left, again::combine(again::own(n->value), right));
      if (found.empty() && n->summary.size != size) {
        found = "stored size " + std::to_string(n->summary.size) + " where the subtree holds " +
                std::to_string(size);
      } else if (found.empty() && !again::stored_as(n->summary, summary)) {
        found = "a stored summary differs from its subtree's, at a node of height " +
                std::to_string(n->height);
      }
      return {size, std::move(summary)};
    };
    walk(walk, t);
    return found;
  }
}

// The first broken invariant found in t: order (an in-order walk meets strictly increasing
// values), stored heights (1 + the taller child), balance (children's heights differ by at most
// one). Empty when t has none.
template <Tree::ordering Ord, class M, class S>
std::string violation(const Tree::detail::tree<typename Ord::element, M, S>& t,
                      balance rule = balance::checked) {
  using E = typename Ord::element;
  std::string found;
  const E* previous = nullptr;
  auto walk = [&](auto& self, const Tree::detail::tree<E, M, S>& n) -> int {
    if (!n || !found.empty()) return 0;
    const int hl = self(self, n->left);
    if (previous != nullptr && Ord::compare(*previous, n->value) >= 0 && found.empty()) {
      found = "order broken at a node of height " + std::to_string(n->height);
    }
    previous = &n->value;
    const int hr = self(self, n->right);
    if (!found.empty()) return 0;
    if (n->height != 1 + std::max(hl, hr)) {
      found = "stored height " + std::to_string(n->height) + " where the children give " +
              std::to_string(1 + std::max(hl, hr));
    } else if (rule == balance::checked && (hl - hr > 1 || hr - hl > 1)) {
      found = "children of heights " + std::to_string(hl) + " and " + std::to_string(hr);
    }
    return n->height;
  };
  walk(walk, t);
  if (found.empty()) found = summary_violation(t);
  return found;
}

template <Tree::ordering Ord, class M, class S>
::testing::AssertionResult is_avl(const Tree::detail::tree<typename Ord::element, M, S>& t) {
  const std::string broken = violation<Ord>(t);
  if (broken.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << broken;
}

}  // namespace test
