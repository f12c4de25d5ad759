// Split, merge and the generic set algorithms, with the AVL join and with others.
#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {

using namespace Tree::detail;
using test::key_order;
using test::keyed;

// Every comparison and every join, in call order, as "c(x,v)" and "j(k)".
std::vector<std::string> events;

struct logged_order {
  using element = int;
  static int compare(int a, int b) {
    events.push_back("c(" + std::to_string(a) + "," + std::to_string(b) + ")");
    return test::three_way(a, b);
  }
};

struct logging_join {
  tree<int> operator()(tree<int> l, const int& k, tree<int> r) const {
    events.push_back("j(" + std::to_string(k) + ")");
    return join_avl(std::move(l), k, std::move(r));
  }
};

using algo = join_algorithms<logged_order>;
using T = tree<int>;
const T none;
const logging_join join;

T leaf(int x) { return node(none, x, none); }

// The perfect tree of 1..7: 4 over 2 (1, 3) and 6 (5, 7), built without comparing anything.
T one_to_seven() { return node(node(leaf(1), 2, leaf(3)), 4, node(leaf(5), 6, leaf(7))); }

std::vector<int> range(int lo, int hi) {
  std::vector<int> out;
  for (int i = lo; i <= hi; ++i)
    out.push_back(i);
  return out;
}

class JoinAlgorithms : public ::testing::Test {
 protected:
  void SetUp() override { events.clear(); }
  using strings = std::vector<std::string>;
};

TEST_F(JoinAlgorithms, SplitOfEmptyFindsNothingAndComparesNothing) {
  const auto [l, found, r] = algo::split(join, none, 3);
  EXPECT_FALSE(l);
  EXPECT_FALSE(found);
  EXPECT_FALSE(r);
  EXPECT_EQ(events, strings{});
}

TEST_F(JoinAlgorithms, SplitAtTheRootReturnsItsOwnSubtrees) {
  const T t = one_to_seven();
  const auto [l, found, r] = algo::split(join, t, 4);
  EXPECT_TRUE(found);
  EXPECT_EQ(l, t->left);
  EXPECT_EQ(r, t->right);
  EXPECT_EQ(events, strings{"c(4,4)"});
}

TEST_F(JoinAlgorithms, SplitComparesTheKeyFirstAndRejoinsOnTheWayBack) {
  const T t = one_to_seven();
  const auto [l, found, r] = algo::split(join, t, 6);
  EXPECT_TRUE(found);
  EXPECT_EQ(test::elements(l), range(1, 5));
  EXPECT_EQ(r, t->right->right);
  EXPECT_EQ(events, (strings{"c(6,4)", "c(6,6)", "j(4)"}));

  events.clear();
  const auto [below, absent, above] = algo::split(join, t, 0);
  EXPECT_FALSE(absent);
  EXPECT_FALSE(below);
  EXPECT_EQ(events, (strings{"c(0,4)", "c(0,2)", "c(0,1)", "j(1)", "j(2)", "j(4)"}));
  EXPECT_EQ(test::elements(above), range(1, 7));
  EXPECT_TRUE(test::is_avl<logged_order>(above));
}

TEST_F(JoinAlgorithms, RemoveMaxEltFollowsTheRightSpine) {
  const auto [rest, max] = algo::remove_max_elt(join, one_to_seven());
  EXPECT_EQ(max, 7);
  EXPECT_EQ(test::elements(rest), range(1, 6));
  EXPECT_EQ(events, (strings{"j(6)", "j(4)"}));

  const T single = leaf(9);
  const auto [nothing, only] = algo::remove_max_elt(join, single);
  EXPECT_FALSE(nothing);
  EXPECT_EQ(only, 9);

  try {
    algo::remove_max_elt(join, none);
    ADD_FAILURE() << "no failure on the empty tree";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "arbre vide");
  }
}

TEST_F(JoinAlgorithms, MergeReturnsTrItselfAfterAnEmptyTlAndRebuildsOnlyTheRightSpine) {
  const T t = one_to_seven();
  EXPECT_EQ(algo::merge(join, none, t), t);
  EXPECT_EQ(events, strings{});

  const T merged = algo::merge(join, t, none);
  EXPECT_NE(merged, t);
  EXPECT_EQ(test::elements(merged), range(1, 7));
  EXPECT_TRUE(test::is_avl<logged_order>(merged));
  EXPECT_EQ(test::nodes(merged).count(&*t->left), 1u);  // off the right spine: shared
}

TEST_F(JoinAlgorithms, AddOfAPresentElementSplitsFullyThenReturnsTheTreeItself) {
  const T t = one_to_seven();
  EXPECT_EQ(algo::add_gen(join, 3, t), t);
  EXPECT_EQ(events, (strings{"c(3,4)", "c(3,2)", "c(3,3)", "j(2)", "j(4)"}));

  events.clear();
  const T added = algo::add_gen(join, 8, t);
  EXPECT_EQ(test::elements(added), range(1, 8));
  EXPECT_EQ(events, (strings{"c(8,4)", "c(8,6)", "c(8,7)", "j(7)", "j(6)", "j(4)", "j(8)"}));
}

TEST_F(JoinAlgorithms, RemoveOfAnAbsentElementReturnsTheTreeItself) {
  const T t = one_to_seven();
  EXPECT_EQ(algo::remove_gen(join, 0, t), t);
  const T removed = algo::remove_gen(join, 4, t);
  EXPECT_EQ(test::elements(removed), (std::vector<int>{1, 2, 3, 5, 6, 7}));
  EXPECT_TRUE(test::is_avl<logged_order>(removed));
}

TEST_F(JoinAlgorithms, EmptyOperands) {
  const T t = one_to_seven();
  EXPECT_EQ(algo::union_gen(join, t, none), t);
  EXPECT_EQ(algo::union_gen(join, none, t), t);
  EXPECT_FALSE(algo::inter_gen(join, t, none));
  EXPECT_FALSE(algo::inter_gen(join, none, t));
  EXPECT_FALSE(algo::diff_gen(join, none, t));
  EXPECT_EQ(algo::diff_gen(join, t, none), t);
  EXPECT_EQ(events, strings{});
}

// The call orders below are worked out by hand from the algorithms: the left halves first, the
// joins on the way back up.
TEST_F(JoinAlgorithms, UnionSplitsByTheSecondTreeAndRecursesLeftFirst) {
  const T t1 = leaf(2), t2 = node(leaf(1), 3, none);
  const T u = algo::union_gen(join, t1, t2);
  EXPECT_EQ(test::shape(u), "((1)2(3))");  // the last join rebalances
  EXPECT_EQ(events, (strings{"c(3,2)", "j(2)", "c(1,2)", "j(2)", "j(1)", "j(3)"}));
}

TEST_F(JoinAlgorithms, InterJoinsFoundKeysAndMergesAroundMissingOnes) {
  const T t1 = node(leaf(1), 2, leaf(3)), t2 = node(leaf(0), 2, leaf(4));
  const T i = algo::inter_gen(join, t1, t2);
  EXPECT_EQ(test::shape(i), "(2)");
  EXPECT_EQ(events, (strings{"c(2,2)", "c(0,1)", "j(1)", "c(4,3)", "j(3)", "j(2)"}));
}

TEST_F(JoinAlgorithms, DiffMergesWhatIsLeftOnBothSides) {
  const T t1 = node(leaf(1), 2, leaf(3)), t2 = leaf(2);
  const T d = algo::diff_gen(join, t1, t2);
  EXPECT_EQ(test::shape(d), "(1(3))");
  EXPECT_EQ(d->right, t1->right);
  EXPECT_EQ(events, (strings{"c(2,2)", "j(1)"}));
}

TEST(EqualElements, TheSecondOperandsElementSurvivesUnionAndInter) {
  using K = join_algorithms<key_order>;
  const tree<keyed> first = Tree::Make<key_order>::of({{1, 1}, {2, 1}, {3, 1}, {5, 1}});
  const tree<keyed> second = Tree::Make<key_order>::of({{2, 2}, {3, 2}, {4, 2}});
  EXPECT_EQ(test::elements(K::union_gen(join_avl, first, second)),
            (std::vector<keyed>{{1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 1}}));
  EXPECT_EQ(test::elements(K::inter_gen(join_avl, first, second)),
            (std::vector<keyed>{{2, 2}, {3, 2}}));
  EXPECT_EQ(test::elements(K::diff_gen(join_avl, first, second)),
            (std::vector<keyed>{{1, 1}, {5, 1}}));
  EXPECT_EQ(K::add_gen(join_avl, keyed{3, 9}, first), first);
}

// The algorithms are generic over the join: with one that only builds a node (a plain,
// unbalanced search tree), they still compute the right sets; balance is the join's business.
TEST(OtherJoin, APlainNodeJoinGivesAnUnbalancedButCorrectTree) {
  using A = join_algorithms<test::int_order>;
  const auto plain = [](tree<std::int64_t> l, const std::int64_t& k, tree<std::int64_t> r) {
    return node(std::move(l), k, std::move(r));
  };
  tree<std::int64_t> t;
  for (std::int64_t x = 1; x <= 7; ++x)
    t = A::add_gen(plain, x, t);
  EXPECT_EQ(test::shape(t), "(((((((1)2)3)4)5)6)7)");
  EXPECT_EQ(test::violation<test::int_order>(t, test::balance::ignored), "");
  EXPECT_NE(test::violation<test::int_order>(t), "");

  const tree<std::int64_t> odd =
      A::diff_gen(plain, t, A::add_gen(plain, 2, A::add_gen(plain, 4, {})));
  EXPECT_EQ(test::elements(odd), (std::vector<std::int64_t>{1, 3, 5, 6, 7}));
}

}  // namespace
