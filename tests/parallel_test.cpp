// The parallel forms against the sequential members: the very same trees (shape, heights and
// which of equal elements survives), failures raised on any task reaching the caller with every
// input as it was and nothing leaked, and nodes built on the workers going home.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <rapidcheck.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <execution>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <avlset/augmented.hpp>
#include <avlset/parallel.hpp>

#include "compact_support.hpp"
#include "test_support.hpp"

namespace test {
// A map's binding in a tree's picture.
std::ostream& operator<<(std::ostream& out, const Tree::binding<keyed, int>& b) {
  return out << b.key << '=' << b.value;
}
}  // namespace test

// A policy of the tests' own that forks at every node, so that even small trees are built by
// many tasks; under the thread sanitizer, where every fork starts a thread, at every node five
// levels up from the leaves, and on sorts of ranges longer than 32.
struct fork_everywhere {};
template <>
struct Tree::detail::execution_of<fork_everywhere> {
#ifdef AVLSET_FORK_ON_THREADS
  using type = Tree::detail::parallel<6>;
#else
  using type = Tree::detail::parallel<1>;
#endif
};

// A policy of the tests' own whose grain is far above the default: trees of thousands of
// elements are below it.
constexpr int high_grain = 20;
struct high_grain_policy {};
template <>
struct Tree::detail::execution_of<high_grain_policy> {
  using type = Tree::detail::parallel<high_grain>;
};

namespace {

// seq is the member itself; par and par_unseq fork from the grain up.
template <class Policy>
using execution = Tree::detail::execution_for<Tree::sharable_memory, Policy>;
static_assert(
    std::is_same_v<execution<const std::execution::sequenced_policy&>, Tree::detail::sequential>);
static_assert(std::is_same_v<execution<const std::execution::parallel_policy&>,
                             Tree::detail::parallel<Tree::detail::parallel_grain_height>>);
static_assert(std::is_same_v<execution<std::execution::parallel_unsequenced_policy>,
                             Tree::detail::parallel<Tree::detail::parallel_grain_height>>);

using test::key_order;
using test::keyed;
using S = Tree::Make<key_order>;
using M = Tree::Make_map<key_order, int>;

// What a caller can tell of a tree: its shape with every element, tags included, and the heights
// its nodes store.
template <class T>
std::string picture(const T& t) {
  return test::shape(t) + " " + test::heights(t);
}
template <class T>
std::string picture(const std::pair<T, T>& parts) {
  return test::shape(parts.first) + " | " + test::shape(parts.second);
}
// A set built by adding the keys one at a time, each tagged with where it came from, so that its
// shape is whatever the insertions made it rather than the balanced build's.
template <class Sets = S>
typename Sets::tree added(const std::vector<int>& keys, int tag) {
  typename Sets::tree s = Sets::empty;
  for (int k : keys)
    s = Sets::add({k, tag}, s);
  return s;
}
template <class Maps = M>
typename Maps::map bound(const std::vector<int>& keys, int tag) {
  typename Maps::map m = Maps::empty;
  for (std::size_t i = 0; i < keys.size(); ++i)
    m = Maps::add({keys[i], tag}, static_cast<int>(i), m);
  return m;
}

bool odd(const keyed& x) { return x.key % 2 != 0; }

// The augmented modules of these tests keep the sum and the largest of the keys (of a map, of the
// values), which aug_filter selects by.
struct sum_and_largest {
  long sum = 0;
  int largest = -1;
  friend bool operator==(const sum_and_largest&, const sum_and_largest&) = default;
};
struct summed {
  using value = sum_and_largest;
  static value of(const keyed& e) { return {e.key, e.key}; }
  static value of(const keyed&, int v) { return {v, v}; }
  static value combine(const value& a, const value& b) {
    return {a.sum + b.sum, std::max(a.largest, b.largest)};
  }
  static value identity() { return {}; }
};
using AS = Tree::Make_augmented<key_order, summed>;
using AM = Tree::Make_augmented_map<key_order, int, summed>;

// The first operation whose parallel form built another tree than its member, or none, on the
// set module Sets and the map module Maps; of the augmented ones, also a tree whose nodes keep
// something else than their subtrees' summaries.
template <class Sets = S, class Maps = M, class Policy>
std::string first_difference(const Policy& policy, const std::vector<int>& xs,
                             const std::vector<int>& ys) {
  std::string differs;
  const auto same = [&differs](const char* name, const auto& parallel, const auto& sequential) {
    if (differs.empty() && picture(parallel) != picture(sequential)) differs = name;
    if constexpr (requires { test::summary_violation(parallel); }) {
      if (differs.empty() && !test::summary_violation(parallel).empty()) differs = name;
    }
  };
  const auto a = added<Sets>(xs, 1), b = added<Sets>(ys, 2);
  same("union_", Sets::union_(policy, a, b), Sets::union_(a, b));
  same("inter", Sets::inter(policy, a, b), Sets::inter(a, b));
  same("diff", Sets::diff(policy, a, b), Sets::diff(a, b));
  same("filter", Sets::filter(policy, odd, a), Sets::filter(odd, a));
  same("partition", Sets::partition(policy, odd, a), Sets::partition(odd, a));
  std::vector<keyed> listed;  // with the keys both hold twice, told apart by their positions
  for (const auto* keys : {&xs, &ys})
    for (int x : *keys)
      listed.push_back({x, static_cast<int>(listed.size())});
  same("of", Sets::of(policy, listed), Sets::of(listed));
  const std::vector<keyed> increasing = Sets::elements(a);
  same("of_sorted", Sets::of_sorted(policy, increasing), Sets::of_sorted(increasing));
  const auto large = [](const sum_and_largest& v) { return v.largest >= 150; };
  if constexpr (requires { Sets::aug_filter(policy, large, a); })
    same("aug_filter", Sets::aug_filter(policy, large, a), Sets::aug_filter(large, a));

  const auto m1 = bound<Maps>(xs, 1), m2 = bound<Maps>(ys, 2);
  const auto sum = [](const keyed& k, int v1, int v2) -> std::optional<int> {
    if ((k.key + v1) % 3 == 0) return std::nullopt;
    return 10 * v1 + v2;
  };
  const auto odd_binding = [](const keyed& k, int) { return odd(k); };
  const auto scaled = [](const keyed& k, int v) { return 100 * v + k.key; };
  same("map union_", Maps::union_(policy, m1, m2), Maps::union_(m1, m2));
  same("map union_with", Maps::union_with(policy, sum, m1, m2), Maps::union_with(sum, m1, m2));
  same("map inter_with", Maps::inter_with(policy, sum, m1, m2), Maps::inter_with(sum, m1, m2));
  same("map diff", Maps::diff(policy, m1, m2), Maps::diff(m1, m2));
  same("map filter", Maps::filter(policy, odd_binding, m1), Maps::filter(odd_binding, m1));
  same("map map_values", Maps::map_values(policy, scaled, m1), Maps::map_values(scaled, m1));
  std::vector<typename Maps::binding> pairs;
  for (int x : xs)
    pairs.push_back({{x, 0}, static_cast<int>(pairs.size())});
  same("map of", Maps::of(policy, pairs), Maps::of(pairs));
  std::vector<std::pair<keyed, int>> increasing_pairs;  // converted to bindings on the way
  for (const auto& b : Maps::bindings(m1))
    increasing_pairs.emplace_back(b.key, b.value);
  same("map of_sorted", Maps::of_sorted(policy, increasing_pairs),
       Maps::of_sorted(increasing_pairs));
  if constexpr (requires { Maps::aug_filter(policy, large, m1); })
    same("map aug_filter", Maps::aug_filter(policy, large, m1), Maps::aug_filter(large, m1));
  return differs;
}

std::vector<int> random_ints(std::size_t count, std::int64_t universe, std::uint64_t seed) {
  const std::vector<std::int64_t> keys = test::random_keys(count, universe, seed);
  return {keys.begin(), keys.end()};
}

// Same shape, heights and survivors as the member, wherever the work is cut into tasks. Keys from
// a universe of a few hundred, so that the two sets hold many of the same.
TEST(Parallel, BuildsTheTreeTheMemberBuilds) {
  EXPECT_TRUE(rc::check([] {
    const auto keys = rc::gen::container<std::vector<int>>(rc::gen::inRange(0, 300));
    const std::vector<int> xs = *keys, ys = *keys;
    const std::string differs = first_difference(fork_everywhere{}, xs, ys);
    if (!differs.empty()) RC_FAIL(differs + " built another tree");
  }));
  // The standard policies, on trees tall enough to pass the grain.
  const std::vector<int> xs = random_ints(30'000, 60'000, 1), ys = random_ints(30'000, 60'000, 2);
  EXPECT_EQ(first_difference(std::execution::par, xs, ys), "");
#ifndef AVLSET_FORK_ON_THREADS  // where every fork starts a thread, par is the run that races
  EXPECT_EQ(first_difference(std::execution::par_unseq, xs, ys), "");
  EXPECT_EQ(first_difference(std::execution::seq, xs, ys), "");
#endif
}

// The compact sets' parallel forms build the trees their own members build, leaves and all.
template <class C, class Policy>
std::string first_compact_difference(const Policy& policy, const std::vector<int>& xs,
                                     const std::vector<int>& ys) {
  std::string differs;
  const auto same = [&differs](const char* name, const auto& parallel, const auto& sequential) {
    if (differs.empty() && test::shape(parallel) != test::shape(sequential)) differs = name;
  };
  const auto a = added<C>(xs, 1), b = added<C>(ys, 2);
  same("union_", C::union_(policy, a, b), C::union_(a, b));
  same("inter", C::inter(policy, a, b), C::inter(a, b));
  same("diff", C::diff(policy, a, b), C::diff(a, b));
  same("filter", C::filter(policy, odd, a), C::filter(odd, a));
  same("partition", C::partition(policy, odd, a), C::partition(odd, a));
  std::vector<keyed> listed;
  for (const auto* keys : {&xs, &ys})
    for (int x : *keys)
      listed.push_back({x, static_cast<int>(listed.size())});
  same("of", C::of(policy, listed), C::of(listed));
  const std::vector<keyed> increasing = C::elements(a);
  same("of_sorted", C::of_sorted(policy, increasing), C::of_sorted(increasing));
  return differs;
}

TEST(Parallel, CompactBuildsTheTreeItsMemberBuilds) {
  using C = Tree::detail::compact_members<key_order, Tree::sharable_memory, 16>;
  EXPECT_TRUE(rc::check([] {
    const auto keys = rc::gen::container<std::vector<int>>(rc::gen::inRange(0, 600));
    const std::vector<int> xs = *keys, ys = *keys;
    const std::string differs = first_compact_difference<C>(fork_everywhere{}, xs, ys);
    if (!differs.empty()) RC_FAIL(differs + " built another tree");
  }));
  const std::vector<int> xs = random_ints(60'000, 120'000, 1), ys = random_ints(60'000, 120'000, 2);
  EXPECT_EQ(first_compact_difference<C>(std::execution::par, xs, ys), "");
  EXPECT_EQ(first_compact_difference<Tree::Make_compact<key_order>>(std::execution::par, xs, ys),
            "");
}

// The same of the augmented modules, whose nodes built on the workers keep their summaries.
TEST(Parallel, BuildsTheAugmentedTreeTheMemberBuilds) {
  EXPECT_TRUE(rc::check([] {
    const auto keys = rc::gen::container<std::vector<int>>(rc::gen::inRange(0, 300));
    const std::vector<int> xs = *keys, ys = *keys;
    const std::string differs = first_difference<AS, AM>(fork_everywhere{}, xs, ys);
    if (!differs.empty()) RC_FAIL(differs + " built another tree");
  }));
#ifndef AVLSET_FORK_ON_THREADS  // where every fork starts a thread, the forks above suffice
  const std::vector<int> xs = random_ints(30'000, 60'000, 3), ys = random_ints(30'000, 60'000, 4);
  EXPECT_EQ((first_difference<AS, AM>(std::execution::par, xs, ys)), "");
#endif
}

// Tells the two halves of the first fork of union_, inter or diff of s1 and s2 apart: the left
// one compares only elements below s2's root, the right one only elements above it. The left
// half's first comparison waits until the right half has begun, which it can do only on another
// thread, at once with the left. Halves that run one after the other would wait for ever: the wait
// gives up after halves_wait, so that the test fails rather than hangs, where halves that run at
// once never come near it.
struct halves_meeting_order {
  using element = int;
  static int compare(int a, int b) {
    if (watched) meet(a, b);
    return test::three_way(a, b);
  }

  static constexpr std::chrono::seconds halves_wait{10};
  static inline bool watched = false;
  static inline int divider = 0;  // s2's root
  static inline std::mutex lock;
  static inline std::condition_variable began;
  static inline bool right_began = false, gave_up = false;
  static inline std::set<std::thread::id> threads;  // that compared

  static void meet(int a, int b) {
    std::unique_lock held(lock);
    threads.insert(std::this_thread::get_id());
    if (a > divider && b > divider) {
      right_began = true;
      began.notify_all();
    } else if (a < divider && b < divider && !right_began && !gave_up) {
      gave_up = !began.wait_for(held, halves_wait, [] { return right_began; });
    }
  }
};

// Above the grain, the halves of a fork run at once, on two threads. Where oneTBB has one thread
// only, they cannot; under the thread sanitizer, a fork starts a thread of its own whatever the
// cores.
TEST(Parallel, RunsTheHalvesOfAForkAboveTheGrainAtOnce) {
#ifndef AVLSET_FORK_ON_THREADS
  if (oneapi::tbb::this_task_arena::max_concurrency() < 2) {
    GTEST_SKIP() << "oneTBB runs on one thread here";
  }
#endif
  using H = Tree::Make<halves_meeting_order>;
  using order = halves_meeting_order;
  const H::tree a = H::of(random_ints(30'000, 60'000, 7));
  const H::tree b = H::of(random_ints(30'000, 60'000, 8));
  ASSERT_GE(std::min(a->height, b->height), Tree::detail::parallel_grain_height);
  const std::vector<std::pair<const char*, std::function<void()>>> operations{
      {"union_", [&] { H::union_(std::execution::par, a, b); }},
      {"inter", [&] { H::inter(std::execution::par, a, b); }},
      {"diff", [&] { H::diff(std::execution::par, a, b); }}};
  for (const auto& [name, operation] : operations) {
    order::divider = b->value;
    order::right_began = order::gave_up = false;
    order::threads.clear();
    order::watched = true;
    operation();
    order::watched = false;
    EXPECT_TRUE(order::right_began) << name;
    EXPECT_FALSE(order::gave_up) << name << ": its first fork ran its halves one after the other";
    EXPECT_GE(order::threads.size(), 2u) << name;
  }
}

// Counts the comparisons, and the calls of the functions given that call note, made on the thread
// that asked for the operation and on others.
struct thread_counting_order {
  using element = int;
  static void note() {
    (std::this_thread::get_id() == caller ? on_caller : elsewhere)
        .fetch_add(1, std::memory_order_relaxed);
  }
  static int compare(int a, int b) {
    note();
    return test::three_way(a, b);
  }

  static inline std::thread::id caller;
  static inline std::atomic<long> on_caller{0}, elsewhere{0};
};

// Below the grain, the halves run one after the other on the caller's thread, and no other thread
// takes part.
TEST(Parallel, WorksBelowTheGrainOnTheCallersThreadOnly) {
  using C = Tree::Make<thread_counting_order>;
  using order = thread_counting_order;
  const C::tree a = C::of(random_ints(20'000, 40'000, 9));
  const C::tree b = C::of(random_ints(20'000, 40'000, 10));
  ASSERT_LT(std::max(a->height, b->height), high_grain);
  const auto odd_key = [](int x) {
    order::note();
    return x % 2 != 0;
  };
  const high_grain_policy policy;
  const std::vector<std::pair<const char*, std::function<void()>>> operations{
      {"union_", [&] { C::union_(policy, a, b); }},
      {"inter", [&] { C::inter(policy, a, b); }},
      {"diff", [&] { C::diff(policy, a, b); }},
      {"filter", [&] { C::filter(policy, odd_key, a); }},
      {"partition", [&] { C::partition(policy, odd_key, a); }}};
  for (const auto& [name, operation] : operations) {
    order::caller = std::this_thread::get_id();
    order::on_caller = order::elsewhere = 0;
    operation();
    EXPECT_GT(order::on_caller, 0) << name;
    EXPECT_EQ(order::elsewhere, 0) << name << " ran on other threads";
  }
}

#ifndef AVLSET_FORK_ON_THREADS
// Under oneTBB, on one thread, the caller runs every left half before its right one, as the member
// does: compare and the functions given are called in the member's order.
std::vector<std::pair<int, int>> compared;
struct recording_order {
  using element = int;
  static int compare(int a, int b) {
    compared.emplace_back(a, b);
    return test::three_way(a, b);
  }
};

TEST(Parallel, OnOneThreadCallsInTheMembersOrder) {
  using R = Tree::Make<recording_order>;
  using RM = Tree::Make_map<recording_order, int>;
  const std::vector<int> xs = random_ints(3000, 6000, 3), ys = random_ints(3000, 6000, 4);
  const R::tree a = R::of(xs), b = R::of(ys);
  std::vector<std::pair<int, int>> called;
  const auto sum = [&called](int k, int v1, int v2) -> std::optional<int> {
    called.emplace_back(k, v1);
    return v1 + v2;
  };
  const auto odd_key = [&called](int k) {
    called.emplace_back(k, 0);
    return k % 2 != 0;
  };
  RM::map ma = RM::empty, mb = RM::empty;
  for (int x : xs)
    ma = RM::add(x, x, ma);
  for (int y : ys)
    mb = RM::add(y, -y, mb);
  const auto calls_of = [&](auto operation) {
    compared.clear();
    called.clear();
    operation();
    return std::pair(compared, called);
  };
  oneapi::tbb::task_arena one_thread(1);
  const std::vector<std::pair<const char*, std::function<void(bool)>>> operations{
      {"union_", [&](bool par) { par ? R::union_(fork_everywhere{}, a, b) : R::union_(a, b); }},
      {"inter", [&](bool par) { par ? R::inter(fork_everywhere{}, a, b) : R::inter(a, b); }},
      {"diff", [&](bool par) { par ? R::diff(fork_everywhere{}, a, b) : R::diff(a, b); }},
      {"filter",
       [&](bool par) { par ? R::filter(fork_everywhere{}, odd_key, a) : R::filter(odd_key, a); }},
      {"map union_with", [&](bool par) {
         par ? RM::union_with(fork_everywhere{}, sum, ma, mb) : RM::union_with(sum, ma, mb);
       }}};
  for (const auto& [name, operation] : operations) {
    const auto sequential = calls_of([&, &op = operation] { op(false); });
    const auto parallel = calls_of([&, &op = operation] { one_thread.execute([&] { op(true); }); });
    EXPECT_FALSE(sequential.first.empty() && sequential.second.empty()) << name;
    EXPECT_EQ(parallel, sequential) << name;
  }
}

// A caller's own task group, cancelled while one of its tasks runs a parallel operation, does not
// cancel the operation's forks: it completes with the member's tree.
TEST(Parallel, CompletesInsideACallersCancelledGroup) {
  const std::vector<int> xs = random_ints(3000, 6000, 5), ys = random_ints(3000, 6000, 6);
  const S::tree a = added(xs, 1), b = added(ys, 2);
  std::optional<S::tree> got;
  oneapi::tbb::task_group outer;
  outer.run([&] {
    outer.cancel();
    got = S::union_(fork_everywhere{}, a, b);
  });
  ASSERT_NO_THROW(outer.wait());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(picture(*got), picture(S::union_(a, b)));
}
#endif

// An element that cannot be default-constructed, which the sort cannot make a buffer of without
// moving the elements into it.
struct no_default : keyed {
  explicit no_default(keyed x) : keyed(x) {}
};
struct no_default_order {
  using element = no_default;
  static int compare(const no_default& a, const no_default& b) { return key_order::compare(a, b); }
};

struct text_order {
  using element = std::string;
  static int compare(const std::string& a, const std::string& b) { return a.compare(b); }
};

// Each key about 200 times, many times in each leaf of the sort, which the grain makes thousands
// long: of each key, the first in r stays, whether the sort's buffer is made of trivial elements,
// of default-constructed ones that own memory once assigned (strings too long to hold in place),
// or of the elements themselves.
TEST(Parallel, OfKeepsTheFirstOfEqualKeysInEveryLeaf) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> key(0, 99);
  std::vector<keyed> listed;
  std::vector<std::pair<std::string, int>> texts;
  for (int i = 0; i < 20'000; ++i) {
    listed.push_back({key(random), i});
    texts.emplace_back("a key too long to be held in place " + std::to_string(key(random)), i);
  }
  ASSERT_GT(static_cast<std::ptrdiff_t>(listed.size()), Tree::detail::parallel<>::sort_leaf);
  const std::vector<no_default> undefaulted(listed.begin(), listed.end());
  using N = Tree::Make<no_default_order>;
  using T = Tree::Make_map<text_order, int>;
  EXPECT_EQ(picture(S::of(std::execution::par, listed)), picture(S::of(listed)));
  EXPECT_EQ(picture(N::of(std::execution::par, undefaulted)), picture(N::of(undefaulted)));
  EXPECT_EQ(T::bindings(T::of(std::execution::par, texts)), T::bindings(T::of(texts)));
}

// Failures raised by compare, by a node's allocation or by the function given, at any call, on
// whichever thread makes it: exactly one call fails, chosen by its number across all threads.
struct injected {};
std::atomic<long> calls{0}, fail_at{0};
void tick() {
  if (calls.fetch_add(1, std::memory_order_relaxed) + 1 == fail_at.load(std::memory_order_relaxed))
    throw injected{};
}
struct failing_order {
  using element = int;
  static int compare(int a, int b) {
    tick();
    return test::three_way(a, b);
  }
};
using memory = test::counted<test::failing_allocation<tick>>;
using FS = Tree::Make<failing_order, memory>;
using FM = Tree::Make_map<failing_order, int, memory>;

// Runs each operation once to count the calls, then again with one call after another failing
// (some 300 of them, spread over all): each failure reaches the caller, nothing leaks, and what
// seen() shows of the inputs is what it showed before.
template <class Seen>
void sweep_failures(const std::vector<std::pair<std::string, std::function<void()>>>& operations,
                    const std::string& before, const Seen& seen) {
  for (const auto& [name, run] : operations) {
    SCOPED_TRACE(name);
    const std::int64_t live = memory::in_use;
    calls = 0;
    fail_at = 0;
    run();
    const long total = calls;
    ASSERT_GT(total, 0);
    for (long k = 1; k <= total; k += 1 + total / 300) {
      calls = 0;
      fail_at = k;
      ASSERT_THROW(run(), injected) << "call " << k << " of " << total;
      fail_at = 0;
      ASSERT_EQ(memory::in_use, live) << "leaked, failure at call " << k;
      ASSERT_EQ(seen(), before);
    }
  }
}

TEST(ParallelFailures, ReachTheCallerFromAnyTaskWithEveryInputAsItWas) {
  FS::tree a = FS::empty, b = FS::empty;
  FM::map m1 = FM::empty, m2 = FM::empty;
  std::vector<int> listed;
  for (int x : random_ints(120, 300, 3)) {
    a = FS::add(x, a);
    m1 = FM::add(x, x, m1);
    listed.push_back(x % 50);
  }
  for (int x : random_ints(100, 300, 4)) {
    b = FS::add(x, b);
    m2 = FM::add(x, -x, m2);
  }
  const auto p = [](int x) {
    tick();
    return x % 3 != 0;
  };
  const auto f = [](int, int v1, int v2) -> std::optional<int> {
    tick();
    return v1 + v2;
  };
  const auto g = [](int k, int v) {
    tick();
    return k + v;
  };
  const std::vector<int> increasing = FS::elements(a);
  std::vector<std::pair<int, int>> increasing_pairs;
  for (int x : increasing)
    increasing_pairs.emplace_back(x, -x);
  const fork_everywhere par;
  const std::vector<std::pair<std::string, std::function<void()>>> operations{
      {"union_", [&] { FS::union_(par, a, b); }},
      {"inter", [&] { FS::inter(par, a, b); }},
      {"diff", [&] { FS::diff(par, a, b); }},
      {"filter", [&] { FS::filter(par, p, a); }},
      {"partition", [&] { FS::partition(par, p, a); }},
      {"of", [&] { FS::of(par, listed); }},
      {"of_sorted", [&] { FS::of_sorted(par, increasing); }},
      {"map of_sorted", [&] { FM::of_sorted(par, increasing_pairs); }},
      {"map union_with", [&] { FM::union_with(par, f, m1, m2); }},
      {"map inter_with", [&] { FM::inter_with(par, f, m1, m2); }},
      {"map map_values", [&] { FM::map_values(par, g, m1); }},
  };
  // The maps' bindings, counted, beside the sets' shapes.
  const auto seen = [&] {
    return test::shape(a) + test::shape(b) + " " +
           std::to_string(FM::bindings(m1).size() + 2 * FM::bindings(m2).size());
  };
  sweep_failures(operations, seen(), seen);
}

TEST(ParallelFailures, CompactReachTheCallerFromAnyTaskWithEveryInputAsItWas) {
  using FC = Tree::detail::compact_members<failing_order, memory, 16>;
  FC::tree a = FC::empty, b = FC::empty;
  std::vector<int> listed;
  for (int x : random_ints(300, 900, 3)) {
    a = FC::add(x, a);
    listed.push_back(x % 120);
  }
  for (int x : random_ints(250, 900, 4))
    b = FC::add(x, b);
  const auto p = [](int x) {
    tick();
    return x % 3 != 0;
  };
  const std::vector<int> increasing = FC::elements(a);
  const fork_everywhere par;
  const std::vector<std::pair<std::string, std::function<void()>>> operations{
      {"union_", [&] { FC::union_(par, a, b); }},
      {"inter", [&] { FC::inter(par, a, b); }},
      {"diff", [&] { FC::diff(par, a, b); }},
      {"filter", [&] { FC::filter(par, p, a); }},
      {"partition", [&] { FC::partition(par, p, a); }},
      {"of", [&] { FC::of(par, listed); }},
      {"of_sorted", [&] { FC::of_sorted(par, increasing); }},
  };
  sweep_failures(operations, test::shape(a) + test::shape(b),
                 [&] { return test::shape(a) + test::shape(b); });
}

// A range out of order at several places, in the same leaf of the check as the first and in the
// other half of its forks: the failure names the first, as the member's does, and nothing is
// built.
// A comparison that fails only past the first position out of order is not heard of, as the
// member's loop, which stops there, never makes it.
struct poisoned {};
struct poisoned_order {
  using element = int;
  static constexpr int poison = -7;
  static int compare(int a, int b) {
    if (a == poison || b == poison) throw poisoned{};
    return test::three_way(a, b);
  }
};

TEST(ParallelFailures, OfSortedHearsOfTheFirstPositionBeforeALaterFailure) {
  using P = Tree::Make<poisoned_order>;
  std::vector<int> xs(20'000);
  for (std::size_t i = 0; i < xs.size(); ++i)
    xs[i] = static_cast<int>(i);
  xs[10] = 0;
  xs[15'000] = poisoned_order::poison;
  const auto heard_of = [&](const auto&... policy) -> std::string {
    try {
      P::of_sorted(policy..., xs);
    } catch (const std::invalid_argument& e) {
      return e.what();
    } catch (const poisoned&) {
      return "the comparison past it";
    }
    return "nothing";
  };
  const std::string member = heard_of();
  EXPECT_EQ(member, "of_sorted: the element at position 10 is not greater than the one before it");
  EXPECT_EQ(heard_of(std::execution::par), member);
  EXPECT_EQ(heard_of(fork_everywhere{}), member);
}

TEST(ParallelFailures, OfSortedNamesTheFirstPositionOutOfOrder) {
  const auto check = [](const auto& policy, int count) {
    std::vector<int> keys;
    for (int i = 0; i < count; ++i)
      keys.push_back(2 * i);
    const int first = count / 4 + 3;
    keys[first] = keys[first - 1];
    for (int later : {count / 4 + 5, count / 2 + 7, count - 1})
      keys[later] = keys[later - 1] - 1;
    std::vector<std::pair<int, int>> pairs;  // copied into bindings before the check
    std::vector<FM::binding> bindings;
    for (int k : keys) {
      pairs.emplace_back(k, k);
      bindings.push_back({k, k});
    }
    const auto named = [first](const char* what) {
      return std::string("of_sorted: the ") + what + " at position " + std::to_string(first) +
             " is not greater than the one before it";
    };
    const std::vector<std::tuple<const char*, std::string, std::function<void()>>> builds{
        {"set", named("element"), [&] { FS::of_sorted(policy, keys); }},
        {"map of pairs", named("key"), [&] { FM::of_sorted(policy, pairs); }},
        {"map of bindings", named("key"), [&] { FM::of_sorted(policy, bindings); }}};
    for (const auto& [name, message, build] : builds) {
      const std::int64_t live = memory::in_use;
      try {
        build();
        ADD_FAILURE() << name << ": built from a range out of order";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), message) << name;
      }
      EXPECT_EQ(memory::in_use, live) << name << ": leaked";
    }
  };
  check(std::execution::par, 50'000);
  check(fork_everywhere{}, 5'000);
}

// Nodes built by the workers belong to their pools: dropped on the caller's thread or on others,
// they go home, and once the workers end, no slab is held.
bool end_the_workers() {
  oneapi::tbb::task_scheduler_handle workers(oneapi::tbb::attach{});
  return oneapi::tbb::finalize(workers, std::nothrow);
}

TEST(ParallelMemory, WorkersGiveBackEverySlabWhenTheyEnd) {
  // Workers that earlier tests in this process left running hold slabs of their own.
  ASSERT_TRUE(end_the_workers());
  oneapi::tbb::task_scheduler_handle workers(oneapi::tbb::attach{});
  using source = Tree::detail::slab_source;
  const std::size_t held_before = source::held_bytes(), reserved_before = source::reserved_bytes();
  std::thread([] {
    using E = Tree::Make<test::int_order>;
    const std::vector<std::int64_t> xs = test::random_keys(200'000, 400'000, 5);
    const std::vector<std::int64_t> ys = test::random_keys(200'000, 400'000, 6);
    E::tree a = E::of(std::execution::par, xs), b = E::of(std::execution::par, ys);
    E::tree both = E::union_(std::execution::par, a, b);
    EXPECT_EQ(E::cardinal(both), E::cardinal(E::union_(a, b)));
    a = E::inter(std::execution::par, a, b);
    std::thread([dropped = std::move(both)]() mutable { dropped = E::empty; }).join();
  }).join();
  ASSERT_TRUE(oneapi::tbb::finalize(workers, std::nothrow));
  EXPECT_EQ(source::held_bytes(), held_before);
  EXPECT_EQ(source::reserved_bytes(), reserved_before) << "regions stayed with no slab held";
}

}  // namespace
