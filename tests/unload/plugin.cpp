// A library that uses the sets, as a plugin would: loaded, used on the loading thread and
// unloaded again, many times over, by unload_test.
#include <cstdint>

#include <avlset/tree.hpp>

namespace {

struct order {
  using element = std::int64_t;
  static int compare(element a, element b) { return a < b ? -1 : (a > b ? 1 : 0); }
};
using Set = Tree::Make<order>;

}  // namespace

// The sum of the elements of a set of `count` elements built here, on the calling thread, whose
// pool the set's nodes come from. The set is gone when this returns.
extern "C" std::int64_t plugin_sum(std::int64_t count) {
  Set::tree s = Set::empty;
  for (std::int64_t i = 0; i < count; ++i)
    s = Set::add((i * 7919) % count, s);
  return Set::fold([](std::int64_t x, std::int64_t sum) { return sum + x; }, s, std::int64_t{0});
}

// A set of `count` elements built here and kept by the caller until plugin_drop: its nodes
// outlive the thread that built them.
extern "C" void* plugin_build(std::int64_t count) {
  Set::tree s = Set::empty;
  for (std::int64_t i = 0; i < count; ++i)
    s = Set::add(i, s);
  return new Set::tree(std::move(s));
}

extern "C" void plugin_drop(void* set) { delete static_cast<Set::tree*>(set); }
