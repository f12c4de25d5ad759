// The parallel forms against the sequential members on the same trees, in the same process:
// union_, inter and diff at n = m = 10^6 and 10^7 random int64_t, and of(r) on 10^7 shuffled keys
// against std::sort, for p = 1, 2, 4, ... threads up to the machine's cores (tbb::global_control
// limits them). Named operation/form/n/p; bench/parallel_report.py turns them into speedups.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cstdint>
#include <execution>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Two sets of n random keys from a universe of 2n, so that about half of each is in the other.
const std::pair<Set::tree, Set::tree>& operands(std::int64_t n) {
  static std::map<std::int64_t, std::pair<Set::tree, Set::tree>> built;
  auto& pair = built[n];
  if (!pair.first) {
    const auto size = static_cast<std::size_t>(n);
    pair = {Set::of(test::random_keys(size, 2 * n, 1)), Set::of(test::random_keys(size, 2 * n, 2))};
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

template <class Form>
void combine(benchmark::State& state, Form form) {
  const std::int64_t n = state.range(0);
  const auto threads = static_cast<std::size_t>(state.range(1));
  // Named, not bound: clang 14 cannot capture a structured binding in a lambda.
  const auto& pair = operands(n);
  oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, threads);
  timed(state, [&] { return form(pair.first, pair.second); });
}

const keys& shuffled(std::int64_t n) {
  static std::map<std::int64_t, keys> made;
  auto& k = made[n];
  if (k.empty()) k = test::random_keys(static_cast<std::size_t>(n), 2 * n, 3);
  return k;
}

template <class Build>
void construct(benchmark::State& state, Build build) {
  const keys& k = shuffled(state.range(0));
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

template <class Form>
void register_form(const std::string& name, Form form, bool parallel) {
  for (std::int64_t n : {1'000'000, 10'000'000}) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(),
                                           [form](benchmark::State& s) { combine(s, form); })
                  ->Unit(benchmark::kMillisecond)
                  ->Iterations(n > 1'000'000 ? 1 : 5);
    for (std::int64_t p : parallel ? thread_counts() : std::vector<std::int64_t>{1})
      b->Args({n, p});
  }
}

template <class Build>
void register_build(const std::string& name, Build build, bool parallel) {
  auto* b = benchmark::RegisterBenchmark(name.c_str(),
                                         [build](benchmark::State& s) { construct(s, build); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(2);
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
      "of/std_sort", [](const keys& k) { return sorted_copy(k); }, false);
  register_build(
      "of/std_sort_par", [](const keys& k) { return sorted_copy(k, par); }, true);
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
