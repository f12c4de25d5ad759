// Coverage-guided fuzzing of the sets and the maps: the input bytes are read twice, as a sequence
// of set operations and as one of map operations, each on a growing list of versions checked
// against the std::set or std::map model, the invariants and the persistence of every earlier
// version. Any broken check aborts with what broke.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "map_model_check.hpp"
#include "model_check.hpp"

namespace {

// Four bytes a step: the operation, the two operand versions, and the element (key and tag).
// An add_many, of_range or of_sorted step takes up to 31 more bytes as its keys.
std::vector<model_check::step> decode(const std::uint8_t* data, std::size_t size) {
  std::vector<model_check::step> steps;
  std::size_t i = 0;
  while (i + 4 <= size && steps.size() < 256) {
    const int op = data[i] % model_check::op_count;
    const std::size_t a = data[i + 1], b = data[i + 2];
    const int x = data[i + 3];
    i += 4;
    std::vector<int> keys;
    if (op == model_check::add_many || op == model_check::of_range ||
        op == model_check::of_sorted) {
      for (int count = x % 32; count > 0 && i < size; --count)
        keys.push_back((data[i++] - 128) * 3);
    }
    steps.emplace_back(op, a, b, model_check::keyed{x % 81 - 40, x / 81}, std::move(keys));
  }
  return steps;
}

// The same bytes as map steps, four a step as above, the operation byte's quotient by the number
// of operations giving the value. An add_many, of_range or of_sorted step takes up to 31 more bytes
// as its keys, which fall in the keys' small range so that they collide.
std::vector<map_model_check::step> decode_map_steps(const std::uint8_t* data, std::size_t size) {
  std::vector<map_model_check::step> steps;
  std::size_t i = 0;
  while (i + 4 <= size && steps.size() < 256) {
    const int op = data[i] % map_model_check::op_count;
    const int value = data[i] / map_model_check::op_count;
    const std::size_t a = data[i + 1], b = data[i + 2];
    const int x = data[i + 3];
    i += 4;
    std::vector<int> keys;
    if (op == map_model_check::add_many || op == map_model_check::of_range ||
        op == map_model_check::of_sorted) {
      for (int count = x % 32; count > 0 && i < size; --count)
        keys.push_back(data[i++] % 81 - 40);
    }
    steps.emplace_back(op, a, b, test::keyed{x % 81 - 40, x / 81}, value, std::move(keys));
  }
  return steps;
}

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<model_check::step> steps = decode(data, size);
  // Each memory policy under a join of its own: the policies differ only below the algorithms.
  model_check::check_steps<model_check::avl_sets<Tree::sharable_memory>>(steps, require);
  model_check::check_steps<model_check::avl_sets<Tree::system_memory>>(steps, require);
  model_check::check_steps<model_check::plain_sets<Tree::single_thread_memory>>(steps, require);
  // The augmented sets, whose every stored summary and new member the check reads besides.
  model_check::check_steps<
      model_check::avl_sets<Tree::sharable_memory, model_check::augmented<Tree::sharable_memory>>>(
      steps, require);
  // The compact sets, whose leaves and top the check reads by their own rules.
  model_check::check_steps<model_check::compact_sets<Tree::sharable_memory>>(steps, require);
  // The maps under the default policy alone: the property test runs them under each, and every
  // instantiation more adds coverage features that libFuzzer weighs at each run, halving its rate.
  map_model_check::check_steps<Tree::sharable_memory>(decode_map_steps(data, size), require);
  return 0;
}
