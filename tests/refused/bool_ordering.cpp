// Must not compile: the habit of std::set users, a compare that returns a < b, gives no sign to
// tell "greater" from "equal". The build of this file is expected to fail with one error that
// names the rule it breaks.
#include <avlset/tree.hpp>

struct by_less {
  using element = int;
  static bool compare(int a, int b) { return a < b; }
};

int main() {
  using Set = Tree::Make<by_less>;
  return Set::mem(9, Set::of({5, 3, 8, 1, 9})) ? 0 : 1;
}
