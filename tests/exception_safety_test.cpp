// Failures raised inside an operation, by compare, by a function passed in or by an allocation,
// swept over every point at which they can happen: each one reaches the caller as it was thrown,
// every input keeps its elements, shape and identity, and no node is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <new>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <avlset/augmented.hpp>
#include <avlset/compact.hpp>

#include "compact_support.hpp"
#include "test_support.hpp"

// The wrappers of mmap and munmap (failing_mmap.cpp), set by a test to make them fail.
extern std::size_t fail_mapping_of, count_mappings_of, refuse_unmapping_of;
extern int mappings_counted, unmappings_refused;

namespace {

// Thrown by the orderings and functions below; the number tells which call threw it.
struct injected {
  long call;
};

// Fails the countdown-th call from when it is armed (1 for the next call); counts all calls.
struct trigger {
  long calls = 0;
  long countdown = 0;  // 0: never
  void tick() {
    ++calls;
    if (countdown > 0 && --countdown == 0) throw injected{calls};
  }
};
trigger compare_trigger, copy_trigger;

struct failing_order {
  using element = int;
  static int compare(int a, int b) {
    compare_trigger.tick();
    return test::three_way(a, b);
  }
};

// An element whose copies allocate, and can fail as an allocation does: a node is built by
// copying its element into it, so the k-th copy failing is the k-th node failing to be made.
// It knows whether it was made: destroying one never made, or one destroyed already, ends the
// process, as a real element's destructor would do harm.
struct fragile {
  int key;
  const fragile* self;
  explicit fragile(int key) : key(key), self(this) {}
  fragile(const fragile& other) : key(other.key), self(nullptr) {
    try {
      copy_trigger.tick();
    } catch (const injected&) {
      throw std::bad_alloc();
    }
    self = this;
  }
  fragile& operator=(const fragile& other) {
    key = other.key;
    return *this;
  }
  ~fragile() {
    if (self != this) {
      std::fputs("an element never made, or destroyed twice, was destroyed\n", stderr);
      std::abort();
    }
    self = nullptr;
  }
};
std::ostream& operator<<(std::ostream& out, const fragile& f) { return out << f.key; }
struct fragile_order {
  using element = fragile;
  static int compare(const fragile& a, const fragile& b) { return test::three_way(a.key, b.key); }
};

int key_of(int x) { return x; }
int key_of(const fragile& x) { return x.key; }

// What a caller can see of a set: its shape with its elements, and which node it is.
template <class T>
struct snapshot {
  explicit snapshot(const T& t) : root(t), shape(test::shape(t)) {}
  T root;
  std::string shape;
};

template <class S>
struct operation {
  std::string name;
  std::function<void(const typename S::tree& a, const typename S::tree& b)> run;
};

template <class S>
std::vector<operation<S>> operations(typename S::element present, typename S::element absent) {
  return {
      {"add present", [=](auto& a, auto&) { S::add(present, a); }},
      {"add absent", [=](auto& a, auto&) { S::add(absent, a); }},
      {"remove present", [=](auto& a, auto&) { S::remove(present, a); }},
      {"remove absent", [=](auto& a, auto&) { S::remove(absent, a); }},
      {"union", [](auto& a, auto& b) { S::union_(a, b); }},
      {"union reversed", [](auto& a, auto& b) { S::union_(b, a); }},
      {"inter", [](auto& a, auto& b) { S::inter(a, b); }},
      {"diff", [](auto& a, auto& b) { S::diff(a, b); }},
      {"diff reversed", [](auto& a, auto& b) { S::diff(b, a); }},
      {"subset", [](auto& a, auto& b) { S::subset(a, b); }},
      {"mem present", [=](auto& a, auto&) { S::mem(present, a); }},
      {"mem absent", [=](auto& a, auto&) { S::mem(absent, a); }},
      {"of with duplicates",
       [](auto& a, auto& b) {
         auto xs = S::elements(a);
         const auto ys = S::elements(b);
         xs.insert(xs.end(), ys.begin(), ys.end());
         S::of(xs);
       }},
      {"of distinct",
       [](auto& a, auto&) {
         auto xs = S::elements(a);
         std::reverse(xs.begin(), xs.end());
         S::of(xs);
       }},
      {"of_sorted", [](auto& a, auto&) { S::of_sorted(S::elements(a)); }},
      {"split present", [=](auto& a, auto&) { S::split(present, a); }},
      {"split absent", [=](auto& a, auto&) { S::split(absent, a); }},
      {"lower_bound", [=](auto& a, auto&) { S::lower_bound(absent, a); }},
      {"upper_bound", [=](auto& a, auto&) { S::upper_bound(present, a); }},
      {"find", [=](auto& a, auto&) { S::find(present, a); }},
      {"filter",
       [](auto& a, auto&) { S::filter([](const auto& x) { return key_of(x) % 4 != 0; }, a); }},
      {"partition",
       [](auto& a, auto&) { S::partition([](const auto& x) { return key_of(x) % 4 != 0; }, a); }},
      {"equal", [](auto& a, auto& b) { S::equal(a, S::union_(a, b)); }},
      {"compare", [](auto& a, auto& b) { S::compare(a, b); }},
      {"disjoint", [](auto& a, auto& b) { S::disjoint(a, b); }},
  };
}

// Every policy's nodes, counted so that a leak shows.
template <class Memory>
class ExceptionSafety : public ::testing::Test {};
TYPED_TEST_SUITE(ExceptionSafety, test::counted_memory_policies, test::policy_names);

// Runs op once to count the calls that trigger sees, then once for each of them with that call
// failing, and checks what the caller sees afterwards.
template <class S, class Caught>
void sweep(const operation<S>& op, trigger& counter, const typename S::tree& a,
           const typename S::tree& b) {
  using memory = typename S::tree::memory;
  counter = {};
  op.run(a, b);
  const long calls = counter.calls;
  const snapshot before_a(a), before_b(b);
  const std::int64_t live = memory::in_use;
  for (long k = 1; k <= calls; ++k) {
    counter = {0, k};
    ASSERT_THROW(op.run(a, b), Caught)
        << op.name << ": call " << k << " of " << calls << " did not fail it";
    ASSERT_EQ(counter.calls, k) << op.name << " went on after the failure";
    ASSERT_EQ(a, before_a.root);
    ASSERT_EQ(b, before_b.root);
    ASSERT_EQ(test::shape(a), before_a.shape) << op.name << ", failure at call " << k;
    ASSERT_EQ(test::shape(b), before_b.shape) << op.name << ", failure at call " << k;
    ASSERT_EQ(memory::in_use, live) << op.name << " leaked nodes, failure at call " << k;
  }
  counter = {};
}

TYPED_TEST(ExceptionSafety, CompareFailingAtAnyCall) {
  using S = Tree::Make<failing_order, TypeParam>;
  auto a = S::empty, b = S::empty;
  for (int x = 0; x <= 40; x += 2)
    a = S::add(x, a);
  for (int x = 1; x <= 40; x += 3)
    b = S::add(x, b);
  for (const auto& op : operations<S>(10, 11)) {
    // The failure that reaches the caller is the one thrown, from the call that threw it.
    compare_trigger = {};
    op.run(a, b);
    if (compare_trigger.calls >= 3) {
      compare_trigger = {0, 3};
      EXPECT_THAT([&] { op.run(a, b); },
                  ::testing::Throws<injected>(::testing::Field(&injected::call, 3)))
          << op.name;
    }
    sweep<S, injected>(op, compare_trigger, a, b);
  }
}

TYPED_TEST(ExceptionSafety, AllocationFailingAtAnyNode) {
  using S = Tree::Make<fragile_order, TypeParam>;
  auto a = S::empty, b = S::empty;
  for (int x = 0; x <= 40; x += 2)
    a = S::add(fragile(x), a);
  for (int x = 1; x <= 40; x += 3)
    b = S::add(fragile(x), b);
  for (const auto& op : operations<S>(fragile(10), fragile(11)))
    sweep<S, std::bad_alloc>(op, copy_trigger, a, b);
}

// The same of the compact sets, at a small leaf capacity so that the sets have a top of nodes
// over several leaves: a failure while a leaf is copied or merged leaves nothing behind either.
template <class Ord, class Memory>
using compact = Tree::detail::compact_members<Ord, Memory, 16>;

TYPED_TEST(ExceptionSafety, CompactCompareFailingAtAnyCall) {
  using S = compact<failing_order, TypeParam>;
  auto a = S::empty, b = S::empty;
  for (int x = 0; x <= 160; x += 2)
    a = S::add(x, a);
  for (int x = 1; x <= 160; x += 3)
    b = S::add(x, b);
  for (const auto& op : operations<S>(10, 11))
    sweep<S, injected>(op, compare_trigger, a, b);
}

TYPED_TEST(ExceptionSafety, CompactAllocationFailingAtAnyCopy) {
  using S = compact<fragile_order, TypeParam>;
  auto a = S::empty, b = S::empty;
  for (int x = 0; x <= 160; x += 2)
    a = S::add(fragile(x), a);
  for (int x = 1; x <= 160; x += 3)
    b = S::add(fragile(x), b);
  for (const auto& op : operations<S>(fragile(10), fragile(11)))
    sweep<S, std::bad_alloc>(op, copy_trigger, a, b);
}

// A summary whose reading and combining count their calls and can fail: the largest key, which
// aug_filter selects by.
trigger summary_trigger, predicate_trigger;
struct failing_max {
  using value = int;
  static int of(int x) {
    summary_trigger.tick();
    return x;
  }
  static int combine(int a, int b) {
    summary_trigger.tick();
    return std::max(a, b);
  }
  static int identity() { return -1; }
};

// The members that read summaries; aug_filter's predicate counts its calls too.
template <class S>
std::vector<operation<S>> summary_operations() {
  return {
      {"aug_range", [](auto& a, auto&) { S::aug_range(5, 31, a); }},
      {"aug_below", [](auto& a, auto&) { S::aug_below(17, a); }},
      {"aug_filter",
       [](auto& a, auto&) {
         S::aug_filter(
             [](int largest) {
               predicate_trigger.tick();
               return largest >= 25;
             },
             a);
       }},
      {"split_at", [](auto& a, auto&) { S::split_at(7, a); }},
  };
}

// Every operation that builds nodes computes their summaries, and a failure there, or in a
// query's combine, or in aug_filter's predicate, leaves everything as it was.
TYPED_TEST(ExceptionSafety, SummaryFailingAtAnyCall) {
  using S = Tree::Make_augmented<failing_order, failing_max, TypeParam>;
  auto a = S::empty, b = S::empty;
  for (int x = 0; x <= 40; x += 2)
    a = S::add(x, a);
  for (int x = 1; x <= 40; x += 3)
    b = S::add(x, b);
  auto all = operations<S>(10, 11);
  for (auto& op : summary_operations<S>())
    all.push_back(std::move(op));
  for (const auto& op : all)
    sweep<S, injected>(op, summary_trigger, a, b);
  sweep<S, injected>(summary_operations<S>()[2], predicate_trigger, a, b);
  EXPECT_TRUE(test::summary_violation(a).empty());
}

// The pool's own request to the system failing, for its first slab and for a later one: elements
// of a size no other test uses, so that the first node opens a pool of its own.
struct wide {
  std::int64_t key, payload[4];
};
std::ostream& operator<<(std::ostream& out, const wide& w) { return out << w.key; }
struct wide_order {
  using element = wide;
  static int compare(const wide& a, const wide& b) { return test::three_way(a.key, b.key); }
};

// The pool itself, even in builds where the pooled policies leave it to a memory checker's
// allocator.
struct pool_memory {
  using count = Tree::detail::atomic_count;
  template <std::size_t Size, std::size_t Align>
  using blocks = Tree::detail::node_pool<Size, Align>;
};

using source = Tree::detail::slab_source;
constexpr std::size_t slab_bytes = 64 * 1024;

// Slabs taken from the source until every region it holds is full, so that the next slab asked
// for needs a new region: given back when the holder goes.
class every_region_full {
 public:
  every_region_full() {
    const std::size_t reserved = source::reserved_bytes();
    while (source::reserved_bytes() == reserved)
      taken_.push_back(source::map(slab_bytes));
    for (std::size_t i = 1; i < source::region_bytes / slab_bytes; ++i)
      taken_.push_back(source::map(slab_bytes));
  }
  every_region_full(const every_region_full&) = delete;
  every_region_full& operator=(const every_region_full&) = delete;
  ~every_region_full() {
    for (void* slab : taken_)
      source::unmap(slab, slab_bytes);
  }

 private:
  std::vector<void*> taken_;
};

TEST(PoolExceptionSafety, SlabMappingFailing) {
  using S = Tree::Make<wide_order, pool_memory>;
  using pool = Tree::detail::node_ref<S::tree_node, pool_memory>::blocks<>;
  ASSERT_EQ(pool::live_blocks(), 0u);
  {
    const every_region_full full;
    const std::size_t held = source::held_bytes(), reserved = source::reserved_bytes();
    fail_mapping_of = 4096;
    EXPECT_THROW(S::singleton(wide{1, {}}), std::bad_alloc);
    EXPECT_EQ(fail_mapping_of, 0u) << "the pool's first slab needed no new region";
    EXPECT_EQ(pool::live_blocks(), 0u);
    EXPECT_EQ(source::held_bytes(), held);
    EXPECT_EQ(source::reserved_bytes(), reserved);
  }

  // Grows a set until a node needs a second slab, from a new region, whose mapping fails.
  S::tree s = S::singleton(wide{0, {}});
  const every_region_full full;
  const std::size_t held = source::held_bytes(), reserved = source::reserved_bytes();
  fail_mapping_of = 4096;
  std::int64_t size = 1;
  for (; fail_mapping_of != 0 && size < 100'000; ++size) {
    const snapshot before(s);
    try {
      s = S::add(wide{size * 7919 % 100'003, {}}, s);
    } catch (const std::bad_alloc&) {
      ASSERT_EQ(s, before.root);
      ASSERT_EQ(test::shape(s), before.shape);
      break;
    }
  }
  ASSERT_EQ(fail_mapping_of, 0u) << "no node needed a second slab";
  EXPECT_EQ(pool::live_blocks(), static_cast<std::size_t>(size)) << "the failed add leaked";
  EXPECT_EQ(source::held_bytes(), held);
  EXPECT_EQ(source::reserved_bytes(), reserved);
  s = S::add(wide{-1, {}}, s);
  EXPECT_EQ(test::elements(s).size(), static_cast<std::size_t>(size) + 1);
}

// The system refusing to unmap a region, as it does once the process holds as many mappings as
// it may: the refused regions stay reserved, and their slabs are the first to be handed out again.
TEST(PoolExceptionSafety, RegionUnmappingRefused) {
  using S = Tree::Make<wide_order, pool_memory>;
  // Enough for more than two regions, so that some hold only this set's nodes. Built on a thread
  // of its own and dropped there, so that the thread's pool gives back every slab when the thread
  // exits. Each build takes the same slabs.
  std::vector<wide> keys;
  for (std::int64_t i = 0; i < 100'000; ++i)
    keys.push_back(wide{i, {}});
  const auto build_and_drop = [&keys](bool refusing) {
    std::thread([&keys, refusing] {
      S::tree s = S::of_sorted(keys);
      EXPECT_EQ(S::cardinal(s), keys.size());
      if (refusing) refuse_unmapping_of = source::region_bytes;
      s = S::empty;
    }).join();
    refuse_unmapping_of = 0;
  };
  const std::size_t held_before = source::held_bytes();
  const std::size_t reserved_before = source::reserved_bytes();

  unmappings_refused = 0;
  build_and_drop(true);
  ASSERT_GE(unmappings_refused, 1);
  EXPECT_EQ(source::held_bytes(), held_before);
  EXPECT_EQ(source::reserved_bytes(),
            reserved_before + static_cast<std::size_t>(unmappings_refused) * source::region_bytes)
      << "regions still mapped were counted as gone";

  count_mappings_of = source::region_bytes;
  mappings_counted = 0;
  build_and_drop(false);
  count_mappings_of = 0;
  EXPECT_EQ(mappings_counted, 0) << "new regions were mapped while refused ones were kept";
  EXPECT_EQ(source::held_bytes(), held_before);
  EXPECT_EQ(source::reserved_bytes(), reserved_before);
}

// The line of /proc/self/smaps that starts with `field` for the mapping that holds p.
std::string mapping_field(const void* p, const std::string& field) {
  std::ifstream maps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (fields >> std::hex >> start >> dash >> end && dash == '-' &&
        line.find(':') > line.find(' ')) {
      inside = start <= at && at < end;
    } else if (inside && line.rfind(field, 0) == 0) {
      return line;
    }
  }
  return "";
}

bool huge_pages_available() {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return std::getline(enabled, modes) && modes.find("[never]") == std::string::npos;
}

// Slabs are carved from 2 MiB regions, a mapping for many slabs; the regions past the process's
// first are marked for huge pages, and each goes back to the system once all its slabs are back.
TEST(PoolSlabs, CarvedFromRegionsMarkedForHugePages) {
  const bool first_in_process = source::reserved_bytes() == 0;
  const std::size_t held_before = source::held_bytes();
  const std::size_t reserved_before = source::reserved_bytes();
  const std::size_t slabs_per_region = source::region_bytes / slab_bytes;
  count_mappings_of = slab_bytes;
  mappings_counted = 0;
  std::vector<void*> slabs;
  for (std::size_t i = 0; i < 3 * slabs_per_region; ++i)
    slabs.push_back(source::map(slab_bytes));
  count_mappings_of = 0;
  EXPECT_LE(mappings_counted, 2 * 4) << "a mapping per slab, not per region";
  EXPECT_EQ(source::held_bytes(), held_before + slabs.size() * slab_bytes);
  EXPECT_LE(source::reserved_bytes(), reserved_before + 4 * source::region_bytes);
  for (void* slab : slabs) {
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(slab) % slab_bytes, 0u);
    std::memset(slab, 1, slab_bytes);  // the slab is writable, all of it
  }
  if (huge_pages_available()) {
    const std::string first = mapping_field(slabs.front(), "VmFlags:"),
                      last = mapping_field(slabs.back(), "VmFlags:");
    if (first_in_process) {
      EXPECT_NE(first.find(" nh"), std::string::npos) << first;
    } else {
      std::cout << "[ note     ] the process's first region was mapped before this test: its "
                   "flags are not checked\n";
    }
    EXPECT_NE(last.find(" hg"), std::string::npos) << last;
  }
  for (void* slab : slabs)
    source::unmap(slab, slab_bytes);
  EXPECT_EQ(source::held_bytes(), held_before);
  EXPECT_EQ(source::reserved_bytes(), reserved_before)
      << "regions whose slabs are all back were not given back";
}

// A slab given back twice, or one the source never handed out, would be handed out twice if the
// source went on: it stops the process instead.
TEST(PoolSlabsDeathTest, MisusedGiveBackEndsTheProcess) {
  // Two slabs of one region, so that the region stays when one goes back: of three taken one
  // after the other, the last two share one if the first two do not.
  const auto region_of = [](const void* slab) {
    return reinterpret_cast<std::uintptr_t>(slab) & ~(source::region_bytes - 1);
  };
  const std::vector<void*> taken{source::map(slab_bytes), source::map(slab_bytes),
                                 source::map(slab_bytes)};
  void* twice = taken[1];
  void* kept = region_of(taken[0]) == region_of(twice) ? taken[0] : taken[2];
  ASSERT_EQ(region_of(kept), region_of(twice));
  EXPECT_DEATH(
      {
        source::unmap(twice, slab_bytes);
        source::unmap(twice, slab_bytes);
      },
      "a slab given back twice");
  alignas(64) static std::byte not_a_slab[64];
  EXPECT_DEATH(source::unmap(not_a_slab, slab_bytes),
               "a slab given back that was never handed out");
  EXPECT_DEATH(source::unmap(static_cast<std::byte*>(kept) + 64, slab_bytes),
               "a slab given back that was never handed out");
  EXPECT_DEATH(source::map(slab_bytes / 2), "a slab size that is not a power of two");
  for (void* slab : taken)
    source::unmap(slab, slab_bytes);
}

// The kilobytes of huge pages in the mapping that holds p.
long huge_page_kib(const void* p) {
  std::istringstream fields(mapping_field(p, "AnonHugePages:"));
  std::string name;
  long kib = 0;
  fields >> name >> kib;
  return kib;
}

// Dropping a set leaves the huge pages under its slabs whole, for the next set built on them, and
// so does giving slabs back to a region that holds others: letting the system take part of a huge
// page would split it into small pages.
TEST(PoolSlabs, HugePagesStayWholeWhenASetIsDropped) {
  if (!huge_pages_available()) GTEST_SKIP() << "the system has no transparent huge pages";
  using S = Tree::Make<test::int_order, pool_memory>;
  std::vector<std::int64_t> keys(300'000);  // nodes for several regions
  std::iota(keys.begin(), keys.end(), 0);
  bool given_huge_pages = true;
  std::thread([&keys, &given_huge_pages] {
    S::tree s = S::of_sorted(keys);
    const void* newest_node = &*s;  // built last, in the newest slab
    const long built = huge_page_kib(newest_node);
    given_huge_pages = built != 0;
    if (!given_huge_pages) return;
    s = S::empty;  // the pool is empty, and keeps the slabs as spares
    EXPECT_EQ(huge_page_kib(newest_node), built) << "huge pages were split";
    s = S::of_sorted(keys);
    EXPECT_GE(huge_page_kib(newest_node), built);
  }).join();
  if (!given_huge_pages) GTEST_SKIP() << "the system gave the region no huge page";

  const every_region_full full;  // so that the next slabs are a region of their own
  std::vector<void*> region;
  for (std::size_t i = 0; i < source::region_bytes / slab_bytes; ++i) {
    region.push_back(source::map(slab_bytes));
    std::memset(region.back(), 1, slab_bytes);
  }
  const long written = huge_page_kib(region.front());
  for (std::size_t i = 1; i < region.size(); ++i)
    source::unmap(region[i], slab_bytes);
  const long after = huge_page_kib(region.front());
  source::unmap(region.front(), slab_bytes);
  if (written == 0) GTEST_SKIP() << "the system gave the second region no huge page";
  EXPECT_EQ(after, written) << "huge pages were split";
}

// A thread that builds and drops sets of one size again and again takes slabs for the first only:
// the pool keeps the slabs of a set it no longer needs as spares, until it is empty again without
// having needed them. The sets built on them hold what they should.
TEST(PoolSlabs, RebuildingTakesTheSpareSlabs) {
  using S = Tree::Make<wide_order, pool_memory>;
  std::vector<wide> keys;  // in order, so that building them copies nothing
  for (std::int64_t i = 0; i < 20'000; ++i)
    keys.push_back(wide{i, {}});
  const auto held = [] { return source::held_bytes(); };
  std::thread([&] {
    const std::size_t held_before = held();  // this thread has no pool yet
    const auto build = [&keys] {
      const S::tree s = S::of_sorted(keys);
      EXPECT_EQ(S::cardinal(s), keys.size());
      EXPECT_TRUE(test::is_avl<wide_order>(s));
    };
    build();
    const std::size_t held_with_spares = held();
    EXPECT_GT(held_with_spares, held_before + 2 * slab_bytes) << "no spares were kept";
    const std::size_t reserved_with_spares = source::reserved_bytes();
    count_mappings_of = slab_bytes;
    mappings_counted = 0;
    for (int round = 0; round < 3; ++round)
      build();
    count_mappings_of = 0;
    EXPECT_EQ(mappings_counted, 0) << "slabs were taken anew for sets of the same size";
    EXPECT_EQ(held(), held_with_spares);
    EXPECT_EQ(source::reserved_bytes(), reserved_with_spares);
    // A set that needs none of the spares empties the pool again, and they go.
    EXPECT_EQ(S::cardinal(S::singleton(wide{1, {}})), 1u);
    EXPECT_EQ(held(), held_before + slab_bytes);
  }).join();
}

TYPED_TEST(ExceptionSafety, FunctionFailingAtAnyElement) {
  using S = Tree::Make<failing_order, TypeParam>;
  auto s = S::empty;
  for (int x = 0; x < 20; ++x)
    s = S::add(x * 7 % 20, s);
  trigger calls_of_f;
  // Predicates that count their calls: all and none make for_all and exists visit every element.
  const auto some = [&](int x) {
    calls_of_f.tick();
    return x % 3 != 0;
  };
  const auto all = [&](int) {
    calls_of_f.tick();
    return true;
  };
  const auto none = [&](int) {
    calls_of_f.tick();
    return false;
  };
  const std::vector<operation<S>> walks{
      {"fold",
       [&](auto& t, auto&) {
         const auto sum = [&](int x, long acc) {
           calls_of_f.tick();
           return acc + x;
         };
         S::fold(sum, t, 0L);
       }},
      {"iter", [&](auto& t, auto&) { S::iter([&](int) { calls_of_f.tick(); }, t); }},
      {"filter", [&](auto& t, auto&) { S::filter(some, t); }},
      {"partition", [&](auto& t, auto&) { S::partition(some, t); }},
      {"for_all", [&](auto& t, auto&) { S::for_all(all, t); }},
      {"exists", [&](auto& t, auto&) { S::exists(none, t); }},
  };
  for (const auto& walk : walks) {
    sweep<S, injected>(walk, calls_of_f, s, S::empty);
    calls_of_f = {};
    walk.run(s, S::empty);
    EXPECT_EQ(calls_of_f.calls, 20) << walk.name;
  }
}

}  // namespace
