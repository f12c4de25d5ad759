// How the two halves of a divide-and-conquer step run. An algorithm that splits its work into two
// calls that share nothing names them, and an execution runs them: here one after the other, the
// left one first, which is the order every result and every call of compare is stated in;
// parallel.hpp adds one that runs tall halves as two tasks. The sorts that construction needs are
// an execution's too.
#pragma once

#include <algorithm>
#include <type_traits>
#include <utility>

#include <avlset/detail/ref_count.hpp>

namespace Tree::detail {

// What the two halves gave, built in place from their results.
template <class Left, class Right>
struct halves {
  Left left;
  Right right;
};

struct sequential {
  // Runs a whole operation, whose halves both() runs.
  template <class Operation>
  static auto run(const Operation& operation) {
    return operation();
  }

  // {left(), right()}, called in this order. height: how tall the trees that the halves work on
  // are, which an execution that forks compares with its grain.
  template <class Left, class Right>
  static auto both(int /*height*/, Left&& left, Right&& right) {
    return halves<decltype(left()), decltype(right())>{left(), right()};
  }

  template <class It, class Less>
  static void sort(It first, It last, Less less) {
    std::sort(first, last, less);
  }
  template <class It, class Less>
  static void stable_sort(It first, It last, Less less) {
    std::stable_sort(first, last, less);
  }
};

// The execution that an execution policy asks for. parallel.hpp gives it for the standard
// policies: sequential for std::execution::seq, its parallel one for par and par_unseq.
template <class Policy>
struct execution_of;

template <class Policy>
concept execution_policy = requires {
  typename execution_of<std::remove_cvref_t<Policy>>::type;
};

// The execution a policy asks for, on sets of Memory's nodes: a parallel one builds nodes on
// several threads and shares the operands' nodes between them, which only counts that are atomic
// allow.
template <class Memory, class Policy>
struct checked_execution {
  using type = typename execution_of<std::remove_cvref_t<Policy>>::type;
  static_assert(std::is_same_v<type, sequential> ||
                    std::is_same_v<typename Memory::count, atomic_count>,
                "a parallel execution policy needs sets that may be shared between threads: "
                "sharable_memory or system_memory, not single_thread_memory");
};
template <class Memory, class Policy>
using execution_for = typename checked_execution<Memory, Policy>::type;

}  // namespace Tree::detail
