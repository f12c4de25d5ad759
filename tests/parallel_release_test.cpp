// Dropping sets in a program that runs the parallel forms: a tall set's last handle frees its
// subtrees on several threads, a short one's on the dropping thread alone, sets that cannot be
// shared between threads never fork, and sets of sets keep their promises: a set that an
// element's destructor drops is gone before it returns, and nesting stays within a small stack.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <execution>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <avlset/parallel.hpp>

#include "test_support.hpp"

namespace {

// Counts the blocks in use, and the frees made on another thread than the one that dropped the
// set.
template <class Memory>
struct where_freed {
  using counted = test::counted<Memory>;
  using count = typename Memory::count;
  static inline std::atomic<std::int64_t>& in_use = counted::in_use;
  static inline std::atomic<std::int64_t> elsewhere{0};
  static inline std::atomic<std::thread::id> dropping{};
  template <std::size_t Size, std::size_t Align>
  struct blocks {
    using from = typename counted::template blocks<Size, Align>;
    static void* allocate() { return from::allocate(); }
    static void deallocate(void* block) noexcept {
      if (std::this_thread::get_id() != dropping.load(std::memory_order_relaxed))
        elsewhere.fetch_add(1, std::memory_order_relaxed);
      from::deallocate(block);
    }
  };

  // Drops t here, and says how many of its nodes other threads freed.
  template <class T>
  static std::int64_t frees_elsewhere_dropping(T t) {
    dropping = std::this_thread::get_id();
    elsewhere = 0;
    t = T();
    return elsewhere;
  }
};

// The parallel release is in force once a parallel form has run.
void run_a_parallel_form() {
  using Any = Tree::Make<test::int_order>;
  EXPECT_TRUE(Any::is_empty(Any::union_(std::execution::par, Any::empty, Any::empty)));
}

template <class Memory>
class ParallelRelease : public ::testing::Test {};
TYPED_TEST_SUITE(ParallelRelease, test::memory_policies, test::policy_names);

TYPED_TEST(ParallelRelease, TallSetsGoOnSeveralThreadsShortOnesOnTheDroppingOne) {
  using memory = where_freed<TypeParam>;
  using S = Tree::Make<test::int_order, memory>;
  run_a_parallel_form();
  // Below the grain height of 14: a balanced tree of 2^13 - 1 elements is 13 tall.
  typename S::tree short_one = S::of(test::random_keys((1 << 13) - 1, 1 << 20, 1));
  ASSERT_LT(short_one->height, Tree::detail::parallel_grain_height);
  EXPECT_EQ(memory::frees_elsewhere_dropping(std::move(short_one)), 0);

  constexpr bool shareable = std::is_same_v<typename TypeParam::count, Tree::detail::atomic_count>;
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no other thread frees";
  // Whether another thread takes a half depends on what the workers are doing: a set freed
  // where it forks is seen freed elsewhere within a few drops, one that never forks never is.
  const std::vector<std::int64_t> keys = test::random_keys(1 << 17, 1 << 20, 2);
  std::int64_t elsewhere = 0;
  for (int drop = 0; drop < (shareable ? 50 : 3) && elsewhere == 0; ++drop) {
    typename S::tree tall = S::of(keys);
    elsewhere = memory::frees_elsewhere_dropping(std::move(tall));
  }
  if (shareable) {
    EXPECT_GT(elsewhere, 0) << "a tall set was freed on the dropping thread alone";
  } else {
    EXPECT_EQ(elsewhere, 0) << "a set of single_thread_memory was freed on another thread";
  }
  EXPECT_EQ(memory::in_use, 0);
}

// Elements whose destructors were not said to be safe on several threads at once are destroyed
// on the dropping thread: here they hold sets of single_thread_memory that share their nodes,
// whose counts two threads at once would corrupt.
using inner_memory = where_freed<Tree::single_thread_memory>;
using Inner = Tree::Make<test::int_order, inner_memory>;
struct holder {
  int key;
  Inner::tree inner;
};
struct holder_order {
  using element = holder;
  static int compare(const holder& a, const holder& b) { return test::three_way(a.key, b.key); }
};

TEST(ParallelRelease, ElementsWithDestructorsGoOnTheDroppingThreadUnlessSaidSafe) {
  using memory = where_freed<Tree::sharable_memory>;
  using H = Tree::Make<holder_order, memory>;
  run_a_parallel_form();
  const std::int64_t inner_before = inner_memory::in_use;
  {
    const Inner::tree shared = Inner::of(test::random_keys(100, 1000, 5));
    std::vector<holder> elements;
    for (int k = 0; k < 1 << 15; ++k)
      elements.push_back({k, Inner::add(1000 + k, shared)});
    typename H::tree s = H::of_sorted(elements);
    elements.clear();
    inner_memory::dropping = std::this_thread::get_id();
    inner_memory::elsewhere = 0;
    EXPECT_EQ(memory::frees_elsewhere_dropping(std::move(s)), 0);
    EXPECT_EQ(inner_memory::elsewhere, 0);
  }
  EXPECT_EQ(inner_memory::in_use, inner_before);
}

// A failure in a parallel operation cancels its task group while its tasks drop what they built,
// tall trees among them: a fork in a cancelled group may not run its halves, and whatever it left
// is freed all the same.
struct cancelled {};
std::atomic<long> compares_left{0};
struct failing_order {
  using element = std::int64_t;
  static int compare(element a, element b) {
    if (compares_left.fetch_sub(1, std::memory_order_relaxed) == 0) throw cancelled{};
    return test::three_way(a, b);
  }
};

TEST(ParallelReleaseFailures, TallTreesDroppedInACancelledGroupAreFreed) {
  using memory = where_freed<Tree::sharable_memory>;
  using F = Tree::Make<failing_order, memory>;
  compares_left = 1L << 40;
  const F::tree a = F::of(test::random_keys(1 << 17, 1 << 19, 3));
  const F::tree b = F::of(test::random_keys(1 << 17, 1 << 19, 4));
  const std::int64_t operands = memory::in_use;
  compares_left = 1L << 40;
  F::union_(std::execution::par, a, b);
  const long compares = (1L << 40) - compares_left;
  for (const long fail_after : {compares / 4, compares / 2, 3 * compares / 4, compares - 1}) {
    compares_left = fail_after;
    EXPECT_THROW(F::union_(std::execution::par, a, b), cancelled) << fail_after;
    compares_left = 1L << 40;
    EXPECT_EQ(memory::in_use, operands) << "leaked, failing after " << fail_after;
  }
}

// An element whose destructor builds and drops a set of its own, tall enough to fork: that set
// is gone before the destructor returns, on whichever thread the element is destroyed.
struct counted_copy {
  int key;
  std::atomic<int>* alive;  // copies not yet destroyed
  counted_copy(int key, std::atomic<int>* alive) : key(key), alive(alive) { ++*alive; }
  counted_copy(const counted_copy& other) : key(other.key), alive(other.alive) { ++*alive; }
  counted_copy& operator=(const counted_copy&) = delete;
  ~counted_copy() { --*alive; }
};
}  // namespace
template <>
inline constexpr bool Tree::destroyed_in_parallel<counted_copy> = true;  // its count is atomic
namespace {
struct counted_copy_order {
  using element = counted_copy;
  static int compare(const counted_copy& a, const counted_copy& b) {
    return test::three_way(a.key, b.key);
  }
};
std::atomic<int> most_left_alive{0}, tall_scratch_sets{0};
struct cleaning_up {
  int key;
  cleaning_up(int key) : key(key) {}  // NOLINT(google-explicit-constructor): for of(keys)
  cleaning_up(const cleaning_up&) = default;
  cleaning_up& operator=(const cleaning_up&) = delete;
  ~cleaning_up() {
    std::atomic<int> alive{0};
    {
      const int size = key % 512 == 0 ? 1 << 15 : 2;
      std::vector<counted_copy> scratch;
      scratch.reserve(static_cast<std::size_t>(size));
      for (int k = 0; k < size; ++k)
        scratch.emplace_back(k, &alive);
      const auto s = Tree::Make<counted_copy_order>::of_sorted(scratch);
      if (s->height >= Tree::detail::parallel_grain_height) ++tall_scratch_sets;
    }
    int left = alive;
    int most = most_left_alive;
    while (left > most && !most_left_alive.compare_exchange_weak(most, left)) {
    }
  }
};
}  // namespace
template <>
inline constexpr bool Tree::destroyed_in_parallel<cleaning_up> = true;
namespace {
struct cleaning_up_order {
  using element = cleaning_up;
  static int compare(const cleaning_up& a, const cleaning_up& b) {
    return test::three_way(a.key, b.key);
  }
};

TEST(ParallelReleaseNesting, SetsDroppedInAnElementsDestructorGoBeforeItReturns) {
  using S = Tree::Make<cleaning_up_order>;
  run_a_parallel_form();
  std::vector<int> keys(1 << 15);
  for (std::size_t i = 0; i < keys.size(); ++i)
    keys[i] = static_cast<int>(i);
  S::tree s = S::of_sorted(keys);
  keys.clear();
  ASSERT_GE(s->height, Tree::detail::parallel_grain_height);
  most_left_alive = 0;
  tall_scratch_sets = 0;
  s = S::empty;
  EXPECT_EQ(tall_scratch_sets, (1 << 15) / 512);
  EXPECT_EQ(most_left_alive, 0);
}

// Tall sets nested in one another, each one's last element holding the next, and the innermost
// a chain of single-element sets nested far beyond the budget of nested destructions: every
// level forks, and the dropping thread, which runs the right half of each fork itself, reaches
// the next level with forks of the levels above still waiting, yet dropping the outermost fits a
// small stack, as dropping sets of sets does without forks.
struct nest;
struct nest_order {
  using element = nest;
  static int compare(const nest& a, const nest& b);
};
using nest_memory = where_freed<Tree::sharable_memory>;
struct nest {
  int key;
  Tree::detail::tree<nest, nest_memory> inner;
};
int nest_order::compare(const nest& a, const nest& b) { return test::three_way(a.key, b.key); }
}  // namespace
template <>
inline constexpr bool Tree::destroyed_in_parallel<nest> = true;
namespace {

TEST(ParallelReleaseNesting, NestedTallSetsOnASmallStack) {
  using N = Tree::Make<nest_order, nest_memory>;
  run_a_parallel_form();
  constexpr int levels = 40, chain = 100'000, width = 1 << 14;
  std::int64_t built = 0, left = -1;
  // Unoptimised frames under AddressSanitizer take several times the room.
  const std::size_t stack_bytes = (Tree::detail::address_sanitized ? 1024 : 256) * 1024;
  test::on_small_stack(stack_bytes, [&] {
    N::tree s = N::empty;
    for (int d = 0; d < chain; ++d)
      s = N::singleton(nest{d, s});
    for (int level = 0; level < levels; ++level) {
      std::vector<nest> elements;
      elements.reserve(width);
      for (int k = 0; k < width; ++k)
        elements.push_back(nest{k, k == width - 1 ? s : N::empty});
      s = N::of_sorted(elements);
    }
    built = nest_memory::in_use;
    s = N::empty;
    left = nest_memory::in_use;
  });
  EXPECT_EQ(built, std::int64_t{chain} + std::int64_t{levels} * width);
  EXPECT_EQ(left, 0);
}

}  // namespace
