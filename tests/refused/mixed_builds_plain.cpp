// Built without AddressSanitizer, whose nodes come from the pool; linked by mixed_builds.sh with
// a unit built under it, whose nodes come from the system allocator. The link must fail: a set
// passed between the two would be freed into the wrong allocator.
#include <cstdint>

#include <avlset/tree.hpp>

struct order {
  using element = std::int64_t;
  static int compare(element a, element b) { return a < b ? -1 : (a > b ? 1 : 0); }
};

Tree::Make<order>::tree three_elements() { return Tree::Make<order>::of({1, 2, 3}); }
