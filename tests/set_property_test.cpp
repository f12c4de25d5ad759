// Random sequences of set operations, generated and shrunk by RapidCheck, against the model.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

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

RC_GTEST_PROP(AvlSets, MatchStdSetAndStayIntact, (const std::vector<step>& steps)) {
  model_check::check_steps<model_check::avl_sets>(steps, require);
}

RC_GTEST_PROP(PlainJoinSets, MatchStdSetAndStayIntact, (const std::vector<step>& steps)) {
  model_check::check_steps<model_check::plain_sets>(steps, require);
}

}  // namespace
