// The program: it makes the modules available, runs none of their operations, and ends with
// status 0 whatever its arguments, whether or not its output streams can be written.
#include <cstdio>

#include <avlset/main.hpp>
#include <avlset/tree.hpp>

int main() {
  std::fflush(nullptr);  // nothing was written; a failure to flush is of no consequence
  return 0;
}
