// The element ordering that Make takes, as a concept, so that a wrong one is refused where the
// set module is named, with one error.
#pragma once

#include <concepts>

namespace Tree {

// An element ordering: the element type and a three-way comparison whose sign alone matters
// (negative: a < b, zero: equal, positive: a > b). It must be a total order that never changes.
template <class Ord>
concept ordering = std::copy_constructible<typename Ord::element> &&
    requires(const typename Ord::element& a, const typename Ord::element& b) {
  { Ord::compare(a, b) } -> std::convertible_to<int>;
};

}  // namespace Tree
