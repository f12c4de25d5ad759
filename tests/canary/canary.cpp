// Deliberately faulty: each mode commits one fault that the checking tools must report, so that
// a check that has silently stopped working shows up as a failing test.
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

#include <avlset/tree.hpp>

struct order {
  using element = std::int64_t;
  static int compare(element a, element b) { return a < b ? -1 : (a > b ? 1 : 0); }
};

int* volatile kept;
alignas(Tree::Make<order>::tree) unsigned char handle[sizeof(Tree::Make<order>::tree)];
volatile int raced;

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "overflow") == 0) {  // a read past the end of a heap block
    kept = new int[4]();
    const int past = kept[4];
    delete[] kept;
    return past;
  }
  if (std::strcmp(mode, "undefined") == 0) {  // signed overflow
    volatile int large = INT_MAX;
    return (large + 1) & 1;
  }
  if (std::strcmp(mode, "leak") == 0) {  // the only pointers to blocks, overwritten
    // Several, each overwriting the last: a copy of the newest pointer may outlive it in a
    // register or on the stack, where a leak checker would still see it.
    for (int i = 0; i < 8; ++i)
      kept = new int[100]();
    kept = nullptr;
    return 0;
  }
  if (std::strcmp(mode, "node") == 0) {  // a node read after its last set is gone
    using Set = Tree::Make<order>;
    Set::tree s = Set::of({1, 2, 3});
    const Set::tree_node* root = &*s;
    s = Set::empty;
    for (std::int64_t x = 0; x < 10'000; ++x)  // more nodes, which may reuse the freed blocks
      s = Set::add(x, s);
    return static_cast<int>(root->value);
  }
  if (std::strcmp(mode, "held_node") == 0) {  // a set never dropped, its last handle overwritten
    using Set = Tree::Make<order>;
    for (std::int64_t i = 0; i < 8; ++i)  // as for the leak: several, each losing the last
      new (handle) Set::tree(Set::of({i, i + 1, i + 2}));
    std::memset(handle, 0, sizeof handle);
    return 0;
  }
  if (std::strcmp(mode, "race") == 0) {  // two threads writing one int, unsynchronised
    std::thread other([] { raced = 1; });
    raced = 2;
    other.join();
    return 0;
  }
  return 0;
}
