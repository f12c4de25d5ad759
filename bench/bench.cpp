// The sets against libstdc++'s std::set, and the maps against its std::map, side by side:
// int64_t elements, keys and values, random keys, fixed seeds, every set-up outside the timed
// region. Each benchmark is written once, over the contender: the sets under each memory policy,
// std::set, and for the combining operations a sorted std::vector; the maps and std::map; the
// sized sets beside the plain ones, and for rank and nth, libstdc++'s order-statistics tree; where
// absl is found, absl::btree_set and absl::btree_map beside std::set and std::map, as `absl` and
// `absl_map`: B-trees that change in place and share nothing, against which what persistence costs
// shows. They are named operation/contender/size. tools/bench runs each comparison in a process of
// its own, so that none starts from the allocator state that another one left behind.
#include "bench.hpp"

#include <benchmark/benchmark.h>
#include <regex.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace bench {

// Keeps the contenders that the filter runs a reader of: the sets of the others would only cost
// a process time, seconds each at 10^6 on some machines. Google Benchmark's own matching: a POSIX
// extended expression searched for in the name, or the names it is not found in after a '-'.
void select_operand_builders(const std::string& filter) {
  const bool negative = filter.starts_with('-');
  const std::string_view body = std::string_view(filter).substr(negative ? 1 : 0);
  const std::string expression = body.empty() || body == "all" ? "." : std::string(body);
  regex_t selects;
  if (regcomp(&selects, expression.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return;
  std::erase_if(operand_builders, [&](const operand_builder& b) {
    return std::none_of(b.readers.begin(), b.readers.end(), [&](const std::string& name) {
      return (regexec(&selects, name.c_str(), 0, nullptr, 0) == 0) != negative;
    });
  });
  regfree(&selects);
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  register_avlset();
  register_builders();
  register_single_thread();
  register_system();
  register_std();
  register_vector();
#ifdef AVLSET_BENCH_ABSL
  // After the others, so that their operands are built as before it came.
  register_absl();
#endif
  // After absl too, for the same reason.
  register_compact();
  register_union_floor();
  register_sized_and_augmented();
  register_changes();
  register_archives();
  register_constructions();
  register_maps();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  select_operand_builders(benchmark::GetBenchmarkFilter());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The sets that the benchmarks built go with the process, not node by node: freeing millions of
  // nodes would take seconds, which nothing measures.
  std::cout.flush();
  std::_Exit(0);
}
