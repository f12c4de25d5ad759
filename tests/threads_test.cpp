// Sets shared between threads: built on one thread, combined and dropped on others, the building
// thread often gone first. Each result is checked against std::set, and every block must go home:
// once the last set is gone, no slab is held but by threads still running. The
// suite also runs under ThreadSanitizer.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <barrier>
#include <concepts>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

using test::int_order;
using test::random_keys;
using E = std::int64_t;

std::size_t held_bytes() { return Tree::detail::slab_source::held_bytes(); }

// The policies whose sets may cross threads, with their nodes counted; those from the pools are
// also checked to go home to the pool that made them.
template <class Memory>
class Threads : public ::testing::Test {
 protected:
  using memory = test::counted<Memory>;
  using S = Tree::Make<int_order, memory>;
  // Whether the nodes come from the pool: not when a memory checker has them from the system.
  static bool pooled() {
    using blocks = typename Memory::template blocks<8, 8>;
    return (std::same_as<blocks, Tree::detail::pool_blocks<8, 8>> ||
            std::same_as<blocks, Tree::detail::node_pool<8, 8>>)&&!Tree::detail::under_valgrind();
  }
  using pool =
      Tree::detail::node_pool<sizeof(typename S::tree_node), alignof(typename S::tree_node)>;

  static typename S::tree build(const std::vector<E>& keys) { return test::build<S>(keys); }
  // Blocks from this thread's pool still in use, or 0 where there is no pool.
  static std::size_t own_pool_blocks() { return pooled() ? pool::live_blocks() : 0; }
};
using sharable_policies = ::testing::Types<Tree::sharable_memory, Tree::system_memory>;
TYPED_TEST_SUITE(Threads, sharable_policies, test::policy_names);

// The three combining operations of one thread's own set with a shared one, checked against the
// standard algorithms.
template <class S>
void combine_and_check(const typename S::tree& shared, unsigned seed) {
  const std::vector<E> keys = random_keys(3000, 40'000, seed);
  const auto own = test::build<S>(keys);
  const std::set<E> a(shared.begin(), shared.end()), b(keys.begin(), keys.end());
  std::vector<E> expected;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(expected));
  EXPECT_EQ(test::elements(S::union_(shared, own)), expected);
  expected.clear();
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(expected));
  EXPECT_EQ(test::elements(S::inter(own, shared)), expected);
  expected.clear();
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(expected));
  const auto d = S::diff(shared, own);
  EXPECT_EQ(test::elements(d), expected);
  EXPECT_TRUE(test::is_avl<int_order>(d));
}

// The builder exits before anyone else touches its sets; the workers drop the last references to
// one of them, and the main thread to the other, so that the builder's pool is released by a
// thread that never owned it.
TYPED_TEST(Threads, SetsOutliveTheThreadThatBuiltThem) {
  using S = typename TestFixture::S;
  const std::size_t held_before = held_bytes();
  const std::int64_t nodes_before = TestFixture::memory::in_use;
  auto kept = S::empty, handed_out = S::empty;
  std::thread([&] {
    kept = TestFixture::build(random_keys(20'000, 40'000, 1));
    handed_out = TestFixture::build(random_keys(10'000, 40'000, 2));
  }).join();
  const std::vector<E> kept_elements = test::elements(kept);

  std::vector<std::thread> workers;
  for (unsigned w = 0; w < 4; ++w)
    workers.emplace_back([&kept, shared = handed_out, w]() mutable {
      combine_and_check<S>(kept, 10 + w);
      combine_and_check<S>(shared, 20 + w);
      shared = S::empty;
    });
  handed_out = S::empty;
  for (std::thread& t : workers)
    t.join();

  EXPECT_EQ(test::elements(kept), kept_elements);
  EXPECT_TRUE(test::is_avl<int_order>(kept));
  EXPECT_EQ(TestFixture::own_pool_blocks(), 0u) << "the main thread built nothing";
  kept = S::empty;
  EXPECT_EQ(TestFixture::memory::in_use, nodes_before);
  EXPECT_EQ(held_bytes(), held_before);
}

// Many threads take references to the same nodes at once, through operations that share them, and
// drop them. Each worker holds a piece of one set, and the pieces overlap, so that the last
// references to its nodes go on different threads at once; the owner's pool counts every block
// home and goes on handing out blocks.
TYPED_TEST(Threads, ConcurrentReferencesToSharedNodes) {
  using S = typename TestFixture::S;
  constexpr unsigned worker_count = 4;
  constexpr E range = 40'000;
  const std::int64_t nodes_before = TestFixture::memory::in_use;
  std::vector<typename S::tree> pieces;
  std::vector<std::vector<E>> piece_elements;
  {
    const auto whole = TestFixture::build(random_keys(20'000, range, 3));
    for (unsigned w = 0; w < worker_count; ++w) {
      const E low = w * range / (worker_count + 1), high = (w + 2) * range / (worker_count + 1);
      auto bounds = S::empty;
      for (E k = low; k < high; ++k)
        bounds = S::add(k, bounds);
      pieces.push_back(S::inter(whole, bounds));
      std::vector<E> elements;
      std::ranges::copy_if(test::elements(whole), std::back_inserter(elements),
                           [&](E x) { return low <= x && x < high; });
      ASSERT_EQ(test::elements(pieces.back()), elements);
      piece_elements.push_back(std::move(elements));
    }
  }  // the workers now hold the only references to what the pieces share with the whole

  std::barrier all_done(worker_count);
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < worker_count; ++w)
    workers.emplace_back(
        [piece = std::move(pieces[w]), &expected = piece_elements[w], &all_done, w]() mutable {
          std::mt19937_64 random(30 + w);
          for (unsigned round = 0; round < 200; ++round) {
            const E key = static_cast<E>(random() % range);
            const auto with = S::add(key, piece), without = S::remove(key, piece);
            EXPECT_TRUE(S::mem(key, with));
            EXPECT_FALSE(S::mem(key, without));
            EXPECT_EQ(test::elements(with).size(), test::elements(without).size() + 1);
            const auto u = S::union_(with, TestFixture::build(random_keys(50, range, round)));
            EXPECT_TRUE(S::subset(piece, u));
          }
          EXPECT_EQ(test::elements(piece), expected);
          all_done.arrive_and_wait();  // so that the pieces are dropped at the same time
          piece = S::empty;
        });
  for (std::thread& t : workers)
    t.join();

  EXPECT_EQ(TestFixture::own_pool_blocks(), 0u);
  EXPECT_EQ(TestFixture::memory::in_use, nodes_before);
  const auto again = TestFixture::build({5, 1, 9});
  EXPECT_EQ(test::elements(again), (std::vector<E>{1, 5, 9}));
  if (TestFixture::pooled()) {
    EXPECT_EQ(TestFixture::own_pool_blocks(), 3u);
  }
}

// Readers that drop their references as soon as they have read, with nothing between the reads
// and the drops that orders one reader after another: whichever drops the last reference frees
// the nodes, and only the count can order that after every other reader's reads, as the thread
// sanitizer checks. Many rounds, so that the last reference goes now on a reader, now on the main
// thread, found the last now by reading the count, now by changing it.
TYPED_TEST(Threads, ReadersThatDropAtOnceFreeTheNodesAfterEveryRead) {
  using S = typename TestFixture::S;
  constexpr unsigned reader_count = 4;
  const std::int64_t nodes_before = TestFixture::memory::in_use;
  const std::vector<E> keys = random_keys(200, 1000, 5);
  const std::vector<E> expected = test::elements(TestFixture::build(keys));
  for (unsigned round = 0; round < 50; ++round) {
    auto shared = TestFixture::build(keys);
    std::vector<std::thread> readers;
    for (unsigned r = 0; r < reader_count; ++r)
      readers.emplace_back([set = shared, &expected]() mutable {
        EXPECT_EQ(test::elements(set), expected);
        EXPECT_TRUE(test::is_avl<int_order>(set));
        set = S::empty;
      });
    shared = S::empty;
    for (std::thread& t : readers)
      t.join();
  }
  EXPECT_EQ(TestFixture::memory::in_use, nodes_before);
}

// A producer hands its set to a consumer, which drops the last reference while the producer
// waits: every block is home, but only the producer may take its slabs apart. At its next free of
// a node it keeps them as spares; at the one after, having needed none of them, it gives them
// back but the first slab; at its exit, the last.
TYPED_TEST(Threads, ProducerGivesBackItsSlabsAtItsNextFreesAndAtExit) {
  using S = typename TestFixture::S;
  if (!TestFixture::pooled()) GTEST_SKIP() << "nodes come from the system allocator";
  const std::size_t held_before = held_bytes();
  std::size_t held_after_consumer = 0, held_after_own_free = 0, held_after_next_free = 0;
  std::thread([&] {
    auto handed_over = TestFixture::build(random_keys(20'000, 40'000, 4));
    std::thread([set = std::move(handed_over)]() mutable { set = S::empty; }).join();
    held_after_consumer = held_bytes();
    EXPECT_EQ(test::elements(S::singleton(1)), std::vector<E>{1});  // one node, freed at once
    held_after_own_free = held_bytes();
    EXPECT_EQ(test::elements(S::singleton(2)), std::vector<E>{2});
    held_after_next_free = held_bytes();
  }).join();
  EXPECT_GT(held_after_consumer, held_before + 64 * 1024) << "the set took one slab only";
  EXPECT_EQ(held_after_own_free, held_after_consumer) << "the spares were not kept";
  EXPECT_EQ(held_after_next_free, held_before + 64 * 1024) << "unneeded spares were kept";
  EXPECT_EQ(held_bytes(), held_before);
}

// A thread that exits with only a few blocks of its pool in use, in sets it handed out, down to a
// single one: the pool, and its slab, stay for as long as any of them is in use, and go when the
// last is dropped.
TYPED_TEST(Threads, PoolOfAnExitedThreadStaysUntilItsLastBlockIsDropped) {
  using S = typename TestFixture::S;
  if (!TestFixture::pooled()) GTEST_SKIP() << "nodes come from the system allocator";
  for (const E handed_out_count : {1, 3}) {
    SCOPED_TRACE("sets of one node handed out: " + std::to_string(handed_out_count));
    const std::size_t held_before = held_bytes();
    std::size_t held_by_builder = 0;
    std::vector<typename S::tree> handed_out;
    std::thread([&] {
      for (E x = 0; x < handed_out_count; ++x)
        handed_out.push_back(S::singleton(x));
      held_by_builder = held_bytes();
    }).join();
    EXPECT_GT(held_by_builder, held_before);
    while (!handed_out.empty()) {
      // Past a failure here, the set would be read from a slab given back.
      ASSERT_EQ(held_bytes(), held_by_builder) << "the pool went with a block in use";
      const E last = static_cast<E>(handed_out.size()) - 1;
      EXPECT_EQ(test::elements(handed_out.back()), std::vector<E>{last});
      handed_out.pop_back();
    }
    EXPECT_EQ(held_bytes(), held_before);
  }
}

// Sets built and dropped by a thread key's destructor, which runs after the pool's own exit hook:
// on a thread that used the sets before, whose pool the hook has closed, and on one that never
// did, whose first pool opens only then. Neither may leave a pool behind. The nodes of the first
// come from one pool that such late handlers share, which stays once opened.
TYPED_TEST(Threads, ExitHandlersRunningAfterThePoolsHookLeaveNoPoolBehind) {
  using S = typename TestFixture::S;
  if (!TestFixture::pooled()) GTEST_SKIP() << "nodes come from the system allocator";
  pthread_key_t key;
  ASSERT_EQ(
      pthread_key_create(&key,
                         [](void*) {
                           EXPECT_EQ(test::elements(S::of({3, 1, 2})), (std::vector<E>{1, 2, 3}));
                         }),
      0);
  for (const bool used_before : {true, false}) {
    SCOPED_TRACE(used_before ? "sets used before" : "first sets at exit");
    const auto exit_building_a_set = [key, used_before] {
      std::thread([key, used_before] {
        if (used_before) {
          EXPECT_EQ(test::elements(S::of({5})), std::vector<E>{5});
        }
        pthread_setspecific(key, &key);
      }).join();
    };
    exit_building_a_set();
    const std::size_t held_after_first = held_bytes();
    for (int thread = 0; thread < 20; ++thread)
      exit_building_a_set();
    EXPECT_EQ(held_bytes(), held_after_first);
  }
  pthread_key_delete(key);
}

}  // namespace
