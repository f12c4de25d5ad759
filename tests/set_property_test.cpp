// Random sequences of set operations, generated and shrunk by RapidCheck, against the model.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include "model_check.hpp"

using model_check::keyed;
using model_check::step;

namespace rc {
template <>
struct Arbitrary<keyed> {
  static Gen<keyed> arbitrary() {
    return gen::construct<keyed>(gen::inRange(-40, 41), gen::inRange(0, 4));
  }
};
template <>
struct Arbitrary<step> {
  static Gen<step> arbitrary() {
    return gen::construct<step>(gen::inRange(0, static_cast<int>(model_check::op_count)),
                                gen::arbitrary<std::size_t>(), gen::arbitrary<std::size_t>(),
                                gen::arbitrary<keyed>(),
                                gen::container<std::vector<int>>(gen::inRange(-400, 401)));
  }
};
}  // namespace rc

namespace {

void require(bool ok, const char* what) {
  if (!ok) RC_FAIL(what);
}

// Every join under every memory policy: the AVL sets, and the same algorithms over a join that
// only builds a node.
template <class Sets>
class SetProperties : public ::testing::Test {};
using join_and_memory = ::testing::Types<
    model_check::avl_sets<Tree::sharable_memory>, model_check::avl_sets<Tree::single_thread_memory>,
    model_check::avl_sets<Tree::system_memory>, model_check::plain_sets<Tree::sharable_memory>,
    model_check::plain_sets<Tree::single_thread_memory>,
    model_check::plain_sets<Tree::system_memory>,
    model_check::avl_sets<Tree::sharable_memory, model_check::augmented<Tree::sharable_memory>>,
    model_check::avl_sets<Tree::single_thread_memory,
                          model_check::augmented<Tree::single_thread_memory>>,
    model_check::avl_sets<Tree::system_memory, model_check::augmented<Tree::system_memory>>,
    model_check::avl_sets<Tree::sharable_memory, Tree::Make_sized<test::key_order>>,
    model_check::compact_sets<Tree::sharable_memory>,
    model_check::compact_sets<Tree::single_thread_memory>,
    model_check::compact_sets<Tree::system_memory>>;
TYPED_TEST_SUITE(SetProperties, join_and_memory, model_check::names);

TYPED_TEST(SetProperties, MatchStdSetAndStayIntact) {
  EXPECT_TRUE(rc::check(
      [](const std::vector<step>& steps) { model_check::check_steps<TypeParam>(steps, require); }));
}

// The augmented sets are built by the same join as the AVL ones: every version has the same
// shape, the same elements in the same places, whatever the nodes keep besides.
TEST(AugmentedSetProperties, ShapedAsTheAvlSets) {
  EXPECT_TRUE(rc::check([](const std::vector<step>& steps) {
    using avl = model_check::avl_sets<Tree::sharable_memory>;
    using augmented =
        model_check::avl_sets<Tree::sharable_memory, model_check::augmented<Tree::sharable_memory>>;
    require(model_check::check_steps<avl>(steps, require) ==
                model_check::check_steps<augmented>(steps, require),
            "an augmented version differs in shape from the AVL one");
  }));
}

}  // namespace
