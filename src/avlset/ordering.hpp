// The element ordering that Make takes, as a concept, so that a wrong one is refused where the
// set module is named, with one error.
#pragma once

#include <compare>
#include <concepts>
#include <type_traits>

namespace Tree {

// What compare may return: a result whose sign orders two elements. A signed integer of any width
// is read by its sign, never narrowed; std::strong_ordering and std::weak_ordering compare with 0
// the same way. bool and the unsigned types are refused because they cannot be negative, a type
// merely convertible to int because the conversion may narrow a large result to the wrong sign,
// std::partial_ordering because a pair that is unordered has no place in a set, and char and
// wchar_t, which hold characters and are signed on some platforms only (signed char, the type of
// int8_t, is an integer).
template <class R>
concept signed_comparison_result = (std::signed_integral<std::remove_cvref_t<R>> &&
                                    !std::same_as<std::remove_cvref_t<R>, char> &&
                                    !std::same_as<std::remove_cvref_t<R>, wchar_t>) ||
                                   std::same_as<std::remove_cvref_t<R>, std::strong_ordering> ||
                                   std::same_as<std::remove_cvref_t<R>, std::weak_ordering>;

// An element ordering: the element type and a three-way comparison whose sign alone matters
// (negative: a < b, zero: equal, positive: a > b). It must be a total order that never changes.
template <class Ord>
concept ordering = std::copy_constructible<typename Ord::element> &&
    requires(const typename Ord::element& a, const typename Ord::element& b) {
  { Ord::compare(a, b) } -> signed_comparison_result;
};

namespace detail {

// compare's result as an int of the same sign: the result itself when it is an int, and never a
// narrowing of a wider one, whose low bits alone could give any sign.
template <signed_comparison_result R>
constexpr int sign_of(R result) noexcept {
  if constexpr (std::same_as<R, int>) {
    return result;
  } else if constexpr (std::integral<R>) {
    return (result > 0) - (result < 0);
  } else {
    return static_cast<int>(std::is_gt(result)) - static_cast<int>(std::is_lt(result));
  }
}

}  // namespace detail

}  // namespace Tree
