// Ten million elements on a 256 KiB stack: the recursion of every operation, and of releasing a
// set, follows the height of the tree, never the number of its elements.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <functional>
#include <random>

#include "test_support.hpp"

namespace {

using S = Tree::Make<test::int_order>;

// Runs work on a thread whose whole stack is stack_bytes.
void on_small_stack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, stack_bytes), 0);
  pthread_t thread;
  auto run = [](void* w) -> void* {
    (*static_cast<std::function<void()>*>(w))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attributes, run, &work), 0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  ::pthread_attr_destroy(&attributes);
}

TEST(Scale, TenMillionElementsOnA256KiBStack) {
  std::size_t sizes[4] = {};
  int height = 0;
  on_small_stack(256 * 1024, [&] {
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

}  // namespace
