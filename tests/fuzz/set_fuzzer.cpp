// Coverage-guided fuzzing of the sets: the input bytes are read as a sequence of operations on a
// growing list of versions, each checked against the std::set model, the invariants and the
// persistence of every earlier version. Any broken check aborts with what broke.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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
  return 0;
}
