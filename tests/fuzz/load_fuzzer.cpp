// Coverage-guided fuzzing of the loaders: the input bytes are read as a binary archive of one set,
// of many versions of sets, and of the same for maps and for compact sets. Whatever a loader
// accepts must be balanced and ordered, with its stored heights right; whatever it refuses must be
// refused with cereal::Exception. Anything else aborts.
#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <avlset/cereal.hpp>

#include "../compact_support.hpp"
#include "../test_support.hpp"

namespace {

using Set = Tree::Make<test::int_order>;
// A small leaf capacity, so that few bytes make nodes above the leaves.
using Compact = Tree::detail::compact_members<test::int_order, Tree::sharable_memory, 16>;
// Values whose own loading allocates nothing: cereal's std::string takes the length its archive
// states before reading what it counts, which would be a finding about cereal, not the loaders.
using Map = Tree::Make_map<test::int_order, std::int64_t>;

struct binding_order {
  using element = Map::binding;
  static int compare(const element& a, const element& b) { return test::three_way(a.key, b.key); }
};

template <class Ord, class T>
void check(const T& t) {
  const std::string broken = test::violation<Ord>(t);
  if (broken.empty()) return;
  std::fprintf(stderr, "a loader accepted a broken tree: %s\n", broken.c_str());
  std::abort();
}

template <class Load>
void try_loading(const std::string& bytes, Load load) {
  std::istringstream in(bytes);
  cereal::BinaryInputArchive archive(in);
  try {
    load(archive);
  } catch (const cereal::Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try_loading(bytes, [](auto& archive) { check<test::int_order>(Set::load(archive)); });
  try_loading(bytes, [](auto& archive) {
    for (const Set::tree& s : Set::load_versions(archive))
      check<test::int_order>(s);
  });
  try_loading(bytes, [](auto& archive) { check<binding_order>(Map::load(archive)); });
  try_loading(bytes, [](auto& archive) {
    for (const Map::map& m : Map::load_versions(archive))
      check<binding_order>(m);
  });
  try_loading(bytes, [](auto& archive) { check<test::int_order>(Compact::load(archive)); });
  try_loading(bytes, [](auto& archive) {
    for (const Compact::tree& s : Compact::load_versions(archive))
      check<test::int_order>(s);
  });
  return 0;
}
