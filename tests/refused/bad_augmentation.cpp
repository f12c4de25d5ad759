// Must not compile: a summary whose combine takes its arguments in a form the nodes cannot give,
// refused when the module is named, with an error that names the rule it breaks.
#include <cstdint>

#include <avlset/augmented.hpp>

struct int_order {
  using element = std::int64_t;
  static int compare(std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
};
struct sum_of_pointers {
  using value = std::int64_t;
  static value of(std::int64_t x) { return x; }
  static value combine(value* a, value* b) { return *a + *b; }
  static value identity() { return 0; }
};

int main() {
  using Sums = Tree::Make_augmented<int_order, sum_of_pointers>;
  return Sums::aug_val(Sums::of({1, 2, 3})) == 6 ? 0 : 1;
}
