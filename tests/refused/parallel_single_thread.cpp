// Must not compile: nodes of single_thread_memory carry plain counts, which tasks on several
// threads would update at once. The build of this file is expected to fail with one error that
// names the memory a parallel policy needs.
#include <execution>

#include <avlset/parallel.hpp>

struct by_sign {
  using element = int;
  static int compare(int a, int b) { return (a > b) - (a < b); }
};

int main() {
  using Set = Tree::Make<by_sign, Tree::single_thread_memory>;
  const Set::tree s = Set::of({5, 3, 8});
  return Set::cardinal(Set::union_(std::execution::par, s, s)) == 3 ? 0 : 1;
}
