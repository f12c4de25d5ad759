// The plain sets of system_memory, in a unit of their own, which compiles beside the others.
#include <avlset/tree.hpp>

#include "bench.hpp"

namespace bench {

void register_system() { register_set<avlset<Tree::system_memory>>("avlset_system"); }

}  // namespace bench
