// Ten million elements on a 256 KiB stack: the recursion of every operation, and of releasing a
// set, follows the height of the tree, never the number of its elements, nor how deeply sets of
// sets nest.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <random>

#include "test_support.hpp"

namespace {

using S = Tree::Make<test::int_order>;

TEST(Scale, TenMillionElementsOnA256KiBStack) {
  std::size_t sizes[4] = {};
  int height = 0;
  test::on_small_stack(256 * 1024, [&] {
    S::tree large = S::empty;
    for (std::int64_t x = 0; x < 10'000'000; ++x)
      large = S::add(2 * x, large);
    std::mt19937_64 random(7);
    S::tree other = S::empty;
    for (int i = 0; i < 1'000'000; ++i) {
      other = S::add(static_cast<std::int64_t>(random() % 30'000'000), other);
    }
    height = large->height;
    const S::tree u = S::union_(large, other), i = S::inter(large, other);
    const S::tree d = S::diff(large, other);
    const auto count = [](const S::tree& s) {
      return S::fold([](std::int64_t, std::size_t n) { return n + 1; }, s, std::size_t{0});
    };
    sizes[0] = count(large), sizes[1] = count(u), sizes[2] = count(i), sizes[3] = count(d);
    EXPECT_TRUE(test::is_avl<test::int_order>(u));
    EXPECT_EQ(sizes[1] + sizes[2], sizes[0] + count(other));
    EXPECT_EQ(sizes[2] + sizes[3], sizes[0]);
  });
  EXPECT_EQ(sizes[0], 10'000'000u);
  EXPECT_LE(height, 34);  // 1.44 log2(n) bounds an AVL tree's height
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::cout << "peak resident memory: " << usage.ru_maxrss / 1024 << " MiB\n";
  RecordProperty("peak_resident_mib", std::to_string(usage.ru_maxrss / 1024));
}

// A set whose one element holds a set whose one element holds a set, and so on a million deep:
// dropping the outermost releases them all, on the same small stack.
struct nest;
struct nest_order {
  using element = nest;
  static int compare(const nest& a, const nest& b);
};
struct nest {
  int depth;
  Tree::detail::tree<nest> inner;
};
int nest_order::compare(const nest& a, const nest& b) { return test::three_way(a.depth, b.depth); }

TEST(Scale, SetsNestedAMillionDeepOnA256KiBStack) {
  using N = Tree::Make<nest_order>;
  using pool = Tree::detail::node_pool<sizeof(N::tree_node), alignof(N::tree_node)>;
  constexpr int depth = 1'000'000;
  std::size_t blocks_in_use = 0, blocks_left = 0;
  int innermost = -1;
  test::on_small_stack(256 * 1024, [&] {
    N::tree s = N::empty;
    for (int d = 0; d < depth; ++d)
      s = N::singleton(nest{d, s});
    blocks_in_use = pool::live_blocks();
    for (const N::tree* t = &s; *t; t = &(*t)->value.inner)
      innermost = (*t)->value.depth;
    s = N::empty;
    blocks_left = pool::live_blocks();
  });
  EXPECT_EQ(innermost, 0);
  if (blocks_in_use != 0) {  // the nodes come from the pool: not under a memory checker
    EXPECT_EQ(blocks_in_use, static_cast<std::size_t>(depth));
    EXPECT_EQ(blocks_left, 0u);
  }
}

}  // namespace
