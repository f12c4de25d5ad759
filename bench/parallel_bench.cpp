// The parallel forms against the sequential members on the same trees, in the same process:
// union_, inter and diff at n = m = 10^6 and 10^7 random int64_t, of(r) on 10^7 shuffled keys
// against std::sort, and of_sorted(r) on the same keys in increasing order, for p = 1, 2, 4, ...
// threads up to the machine's cores (tbb::global_control limits them). The compact sets' forms of
// the same, and of filter, against their own members on the same keys: forms compact_seq and
// compact_par. Named operation/form/n/p; bench/parallel_report.py turns them into speedups.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <execution>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <avlset/compact.hpp>
#include <avlset/parallel.hpp>

#include "common.hpp"

// A policy per grain, for choosing the grain: the parallel forms with halves below GrainHeight
// run one after the other.
template <int GrainHeight>
struct grain_policy {};
template <int GrainHeight>
struct Tree::detail::execution_of<grain_policy<GrainHeight>> {
  using type = Tree::detail::parallel<GrainHeight>;
};

namespace {

using keys = std::vector<std::int64_t>;
using Set = Tree::Make<test::int_order>;
using Compact = Tree::Make_compact<test::int_order>;

// Two sets of n random keys from a universe of 2n, so that about half of each is in the other.
template <class S>
const std::pair<typename S::tree, typename S::tree>& operands(std::int64_t n) {
  static std::map<std::int64_t, std::pair<typename S::tree, typename S::tree>> built;
  auto& pair = built[n];
  if (!pair.first) {
    const auto size = static_cast<std::size_t>(n);
    pair = {S::of(test::random_keys(size, 2 * n, 1)), S::of(test::random_keys(size, 2 * n, 2))};
  }
  return pair;
}

std::size_t held_bytes() { return Tree::detail::slab_source::held_bytes(); }

// Only the operation is timed; dropping its result is not part of it. held_MiB: what the pools
// of every thread, the workers' included, hold once the results are gone, beyond the operands.
template <class Run>
void timed(benchmark::State& state, Run run) {
  const std::size_t before = held_bytes();
  for (auto _ : state) {
    auto result = run();
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    { [[maybe_unused]] const auto dropped = std::move(result); }
    state.ResumeTiming();
  }
  state.counters["held_MiB"] =
      static_cast<double>(static_cast<std::int64_t>(held_bytes() - before)) / (1 << 20);
}

template <class S = Set, class Form>
void combine(benchmark::State& state, Form form) {
  const std::int64_t n = state.range(0);
  const auto threads = static_cast<std::size_t>(state.range(1));
  // Named, not bound: clang 14 cannot capture a structured binding in a lambda.
  const auto& pair = operands<S>(n);
  oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, threads);
  timed(state, [&] { return form(pair.first, pair.second); });
}

const keys& shuffled(std::int64_t n) {
  static std::map<std::int64_t, keys> made;
  auto& k = made[n];
  if (k.empty()) k = test::random_keys(static_cast<std::size_t>(n), 2 * n, 3);
  return k;
}

// The same keys in increasing order, for of_sorted.
const keys& increasing(std::int64_t n) {
  static std::map<std::int64_t, keys> made;
  auto& k = made[n];
  if (k.empty()) {
    k = shuffled(n);
    std::sort(k.begin(), k.end());
  }
  return k;
}

template <class Build>
void construct(benchmark::State& state, Build build, const keys& (*input)(std::int64_t)) {
  const keys& k = input(state.range(0));
  oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism,
                                    static_cast<std::size_t>(state.range(1)));
  timed(state, [&] { return build(k); });
}

keys sorted_copy(const keys& k, auto&&... policy) {
  keys copy = k;
  std::sort(policy..., copy.begin(), copy.end());
  return copy;
}

std::vector<std::int64_t> thread_counts() {
  const auto cores = static_cast<std::int64_t>(std::thread::hardware_concurrency());
  std::vector<std::int64_t> counts;
  for (std::int64_t p = 1; p < cores; p *= 2)
    counts.push_back(p);
  counts.push_back(cores);
  return counts;
}

template <class S = Set, class Form>
void register_form(const std::string& name, Form form, bool parallel) {
  for (std::int64_t n : {1'000'000, 10'000'000}) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(),
                                           [form](benchmark::State& s) { combine<S>(s, form); })
                  ->Unit(benchmark::kMillisecond)
                  ->Iterations(n > 1'000'000 ? 1 : 5);
    for (std::int64_t p : parallel ? thread_counts() : std::vector<std::int64_t>{1})
      b->Args({n, p});
  }
}

template <class Build>
void register_build(const std::string& name, Build build, bool parallel,
                    const keys& (*input)(std::int64_t) = shuffled) {
  auto* b = benchmark::RegisterBenchmark(
                name.c_str(), [build, input](benchmark::State& s) { construct(s, build, input); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(2);
  for (std::int64_t p : parallel ? thread_counts() : std::vector<std::int64_t>{1})
    b->Args({10'000'000, p});
}

// The sequential members' drops, for the references: the same process has run parallel forms,
// which from then on free tall sets by forks, so the references set that aside while they run.
class sequential_drops {
 public:
  sequential_drops() noexcept : saved_(Tree::detail::split_release::fork()) {
    Tree::detail::split_release::install(nullptr, 0);
  }
  sequential_drops(const sequential_drops&) = delete;
  sequential_drops& operator=(const sequential_drops&) = delete;
  ~sequential_drops() {
    Tree::detail::split_release::install(saved_, Tree::detail::parallel_grain_height);
  }

 private:
  Tree::detail::split_release::fork_function saved_;
};

// An operation timed together with the drop of its result, by its handle's destructor.
template <class Form>
void combine_and_drop(benchmark::State& state, Form form, bool parallel) {
  const std::int64_t n = state.range(0);
  const auto& pair = operands<Set>(n);
  oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism,
                                    static_cast<std::size_t>(state.range(1)));
  std::optional<sequential_drops> one_by_one;
  if (!parallel) one_by_one.emplace();
  for (auto _ : state) {
    { benchmark::DoNotOptimize(form(pair.first, pair.second)); }
  }
}

// Only the drop is timed: a set of 10^7 shuffled keys, built by build, dropped by its handle.
template <class Build>
void drop(benchmark::State& state, Build build, bool parallel) {
  const keys& k = shuffled(state.range(0));
  oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism,
                                    static_cast<std::size_t>(state.range(1)));
  std::optional<sequential_drops> one_by_one;
  if (!parallel) one_by_one.emplace();
  for (auto _ : state) {
    state.PauseTiming();
    Set::tree s = build(k);
    state.ResumeTiming();
    s = Set::empty;
  }
}

// Only the drop of a set of 10^6 on this thread is timed, its nodes built on this thread or on
// another that is still running. Each pool keeps one more node in use, so that neither drop
// empties it, which would add the work of taking the pool apart to one side only.
void free_nodes(benchmark::State& state, bool built_elsewhere) {
  const sequential_drops one_by_one;
  const keys& k = shuffled(state.range(0));
  const Set::tree kept_here = Set::singleton(-1);
  for (auto _ : state) {
    state.PauseTiming();
    Set::tree s;
    std::promise<void> dropped;
    std::thread builder;
    if (built_elsewhere) {
      std::promise<void> built;
      builder = std::thread([&] {
        s = Set::add(-1, Set::of(k));
        built.set_value();
        dropped.get_future().wait();
      });
      built.get_future().wait();
    } else {
      s = Set::add(-1, Set::of(k));
    }
    state.ResumeTiming();
    s = Set::empty;
    state.PauseTiming();
    dropped.set_value();
    if (builder.joinable()) builder.join();
    state.ResumeTiming();
  }
}

// The floor of any drop of 10^7 nodes: reading and writing one word in each 32 bytes of as many
// bytes as they take, on p threads, which is as much of the memory as freeing them touches.
void touch_memory(benchmark::State& state) {
  const auto words = static_cast<std::size_t>(state.range(0)) * sizeof(Set::tree_node) / 8;
  std::vector<std::uint64_t> memory(words, 1);
  oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism,
                                    static_cast<std::size_t>(state.range(1)));
  constexpr std::size_t stride = sizeof(Set::tree_node) / 8;
  for (auto _ : state) {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, words / stride),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                for (std::size_t i = r.begin(); i != r.end(); ++i)
                                  memory[i * stride] += 1;
                              });
    benchmark::ClobberMemory();
  }
}

void register_drops() {
  auto* floor = benchmark::RegisterBenchmark("drop/touch_memory", touch_memory)
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(5);
  for (std::int64_t p : thread_counts())
    floor->Args({10'000'000, p});
  using namespace std::execution;
  for (bool parallel : {false, true}) {
    const auto build = [parallel](const keys& k) {
      return parallel ? Set::of(par, k) : Set::of(k);
    };
    auto* b = benchmark::RegisterBenchmark(
                  parallel ? "drop/par" : "drop/seq",
                  [build, parallel](benchmark::State& s) { drop(s, build, parallel); })
                  ->Unit(benchmark::kMillisecond)
                  ->Iterations(2);
    for (std::int64_t p : parallel ? thread_counts() : std::vector<std::int64_t>{1})
      b->Args({10'000'000, p});
  }
  for (bool elsewhere : {false, true}) {
    benchmark::RegisterBenchmark(elsewhere ? "free/built_elsewhere" : "free/built_here",
                                 [elsewhere](benchmark::State& s) { free_nodes(s, elsewhere); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10)
        ->Args({1'000'000, 1});
  }
}

template <class Form>
void register_with_drop(const std::string& name, Form form, bool parallel) {
  auto* b = benchmark::RegisterBenchmark(
                name.c_str(),
                [form, parallel](benchmark::State& s) { combine_and_drop(s, form, parallel); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
  for (std::int64_t p : parallel ? thread_counts() : std::vector<std::int64_t>{1})
    b->Args({10'000'000, p});
}

template <int GrainHeight>
void register_grain() {
  const grain_policy<GrainHeight> policy;
  auto* b =
      benchmark::RegisterBenchmark(("grain/union/" + std::to_string(GrainHeight)).c_str(),
                                   [policy](benchmark::State& s) {
                                     combine(s, [policy](const Set::tree& a, const Set::tree& b) {
                                       return Set::union_(policy, a, b);
                                     });
                                   })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
  for (std::int64_t n : {1'000'000, 10'000'000})
    b->Args({n, 1})->Args({n, thread_counts().back()});
}

// What the filters keep: the even keys, about half of a set.
constexpr auto even = [](std::int64_t x) { return x % 2 == 0; };

// The compact sets' forms against their own members, on the keys of Make's rows.
void register_compact() {
  using namespace std::execution;
  using tree = Compact::tree;
  register_form<Compact>(
      "union/compact_seq", [](const tree& a, const tree& b) { return Compact::union_(a, b); },
      false);
  register_form<Compact>(
      "union/compact_par", [](const tree& a, const tree& b) { return Compact::union_(par, a, b); },
      true);
  register_form<Compact>(
      "inter/compact_seq", [](const tree& a, const tree& b) { return Compact::inter(a, b); },
      false);
  register_form<Compact>(
      "inter/compact_par", [](const tree& a, const tree& b) { return Compact::inter(par, a, b); },
      true);
  register_form<Compact>(
      "diff/compact_seq", [](const tree& a, const tree& b) { return Compact::diff(a, b); }, false);
  register_form<Compact>(
      "diff/compact_par", [](const tree& a, const tree& b) { return Compact::diff(par, a, b); },
      true);
  register_form<Compact>(
      "filter/compact_seq", [](const tree& a, const tree&) { return Compact::filter(even, a); },
      false);
  register_form<Compact>(
      "filter/compact_par",
      [](const tree& a, const tree&) { return Compact::filter(par, even, a); }, true);
  register_build(
      "of/compact_seq", [](const keys& k) { return Compact::of(k); }, false);
  register_build(
      "of/compact_par", [](const keys& k) { return Compact::of(par, k); }, true);
  register_build(
      "of_sorted/compact_seq", [](const keys& k) { return Compact::of_sorted(k); }, false,
      increasing);
  register_build(
      "of_sorted/compact_par", [](const keys& k) { return Compact::of_sorted(par, k); }, true,
      increasing);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::execution;
  register_form(
      "union/seq", [](const Set::tree& a, const Set::tree& b) { return Set::union_(a, b); }, false);
  register_form(
      "union/par", [](const Set::tree& a, const Set::tree& b) { return Set::union_(par, a, b); },
      true);
  register_form(
      "inter/seq", [](const Set::tree& a, const Set::tree& b) { return Set::inter(a, b); }, false);
  register_form(
      "inter/par", [](const Set::tree& a, const Set::tree& b) { return Set::inter(par, a, b); },
      true);
  register_form(
      "diff/seq", [](const Set::tree& a, const Set::tree& b) { return Set::diff(a, b); }, false);
  register_form(
      "diff/par", [](const Set::tree& a, const Set::tree& b) { return Set::diff(par, a, b); },
      true);
  register_build(
      "of/seq", [](const keys& k) { return Set::of(k); }, false);
  register_build(
      "of/par", [](const keys& k) { return Set::of(par, k); }, true);
  register_build(
      "of_sorted/seq", [](const keys& k) { return Set::of_sorted(k); }, false, increasing);
  register_build(
      "of_sorted/par", [](const keys& k) { return Set::of_sorted(par, k); }, true, increasing);
  register_build(
      "of/std_sort", [](const keys& k) { return sorted_copy(k); }, false);
  register_build(
      "of/std_sort_par", [](const keys& k) { return sorted_copy(k, par); }, true);
  register_compact();
  register_with_drop(
      "union_drop/seq", [](const Set::tree& a, const Set::tree& b) { return Set::union_(a, b); },
      false);
  register_with_drop(
      "union_drop/par",
      [](const Set::tree& a, const Set::tree& b) { return Set::union_(par, a, b); }, true);
  register_with_drop(
      "inter_drop/seq", [](const Set::tree& a, const Set::tree& b) { return Set::inter(a, b); },
      false);
  register_with_drop(
      "inter_drop/par",
      [](const Set::tree& a, const Set::tree& b) { return Set::inter(par, a, b); }, true);
  register_with_drop(
      "diff_drop/seq", [](const Set::tree& a, const Set::tree& b) { return Set::diff(a, b); },
      false);
  register_with_drop(
      "diff_drop/par", [](const Set::tree& a, const Set::tree& b) { return Set::diff(par, a, b); },
      true);
  register_drops();
  register_grain<6>();
  register_grain<8>();
  register_grain<10>();
  register_grain<12>();
  register_grain<14>();
  register_grain<16>();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
