// Built under AddressSanitizer: drops a set that mixed_builds_plain.cpp built.
#include <cstdint>

#include <avlset/tree.hpp>

struct order {
  using element = std::int64_t;
  static int compare(element a, element b) { return a < b ? -1 : (a > b ? 1 : 0); }
};

Tree::Make<order>::tree three_elements();

int main() { return Tree::Make<order>::mem(2, three_elements()) ? 0 : 1; }
