// The union of two large sets, built and combined on every core, against the member's on one.
#include <cstdint>
#include <cstdio>
#include <execution>
#include <vector>

#include <avlset/parallel.hpp>

struct by_value {
  using element = std::int64_t;
  static int compare(std::int64_t a, std::int64_t b) { return (a > b) - (a < b); }
};
using Set = Tree::Make<by_value>;

int main() {
  std::vector<std::int64_t> evens, threes;
  for (std::int64_t i = 0; i < 300'000; ++i) {
    evens.push_back(2 * (299'999 - i));
    threes.push_back(3 * i);
  }
  const Set::tree a = Set::of(std::execution::par, evens), b = Set::of(std::execution::par, threes);
  const Set::tree both = Set::union_(std::execution::par, a, b);
  const bool same = Set::equal(both, Set::union_(a, b));
  std::printf("%zu elements, %s\n", Set::cardinal(both),
              same ? "as the member builds" : "NOT what the member builds");
  return same ? 0 : 1;
}
