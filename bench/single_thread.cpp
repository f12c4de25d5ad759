// The plain sets of single_thread_memory, in a unit of their own, which compiles beside the others.
#include <avlset/tree.hpp>

#include "bench.hpp"

namespace bench {

void register_single_thread() {
  register_set<avlset<Tree::single_thread_memory>>("avlset_single_thread");
}

}  // namespace bench
