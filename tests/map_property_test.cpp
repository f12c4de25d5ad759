// Random sequences of map operations, generated and shrunk by RapidCheck, against the model.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include "map_model_check.hpp"

using map_model_check::keyed;
using map_model_check::step;

namespace rc {
namespace {
// Uniform over [min, max) at every size: inRange narrows its range at small sizes, which would
// keep most operations and keys out of the shorter sequences.
template <class T>
Gen<T> anywhere_in(T min, T max) {
  return gen::resize(kNominalSize, gen::inRange(min, max));
}
}  // namespace
template <>
struct Arbitrary<keyed> {
  static Gen<keyed> arbitrary() {
    return gen::construct<keyed>(anywhere_in(-40, 41), anywhere_in(0, 4));
  }
};
template <>
struct Arbitrary<step> {
  static Gen<step> arbitrary() {
    const auto version = gen::resize(kNominalSize, gen::arbitrary<std::size_t>());
    return gen::construct<step>(anywhere_in(0, static_cast<int>(map_model_check::op_count)),
                                version, version, gen::arbitrary<keyed>(), anywhere_in(0, 16),
                                gen::container<std::vector<int>>(anywhere_in(-40, 41)));
  }
};
}  // namespace rc

namespace {

void require(bool ok, const char* what) {
  if (!ok) RC_FAIL(what);
}

template <class Memory>
class MapProperties : public ::testing::Test {};
TYPED_TEST_SUITE(MapProperties, test::memory_policies, test::policy_names);

TYPED_TEST(MapProperties, MatchStdMapAndStayIntact) {
  EXPECT_TRUE(rc::check([](const std::vector<step>& steps) {
    map_model_check::check_steps<TypeParam>(steps, require);
  }));
}

// The augmented and sized maps under every memory policy, checked besides by what their nodes keep,
// and shaped as the plain maps for the same steps.
template <class Memory>
class AugmentedMapProperties : public ::testing::Test {};
TYPED_TEST_SUITE(AugmentedMapProperties, test::memory_policies, test::policy_names);

TYPED_TEST(AugmentedMapProperties, MatchStdMapAndShapedAsThePlainMaps) {
  using augmented = map_model_check::augmented_maps<TypeParam>;
  using sized = Tree::Make_sized_map<test::key_order, int, TypeParam>;
  EXPECT_TRUE(rc::check([](const std::vector<step>& steps) {
    const auto plain = map_model_check::check_steps<TypeParam>(steps, require);
    require(map_model_check::check_steps<TypeParam, augmented>(steps, require) == plain,
            "an augmented version differs in shape from the plain one");
    require(map_model_check::check_steps<TypeParam, sized>(steps, require) == plain,
            "a sized version differs in shape from the plain one");
  }));
}

}  // namespace
