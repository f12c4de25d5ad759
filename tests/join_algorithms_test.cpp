// Split, merge and the generic set algorithms, with the AVL join and with others.
#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {

using namespace Tree::detail;
using test::fails_with;
using test::key_order;
using test::keyed;

// Every comparison and every join, in call order, as "c(x,v)" and "j(k)".
std::vector<std::string> events;

// The operands are logged in the order received, so the expected strings pin which side the sought
// key is on: c(6,4) is key 6 against node 4, never the reverse.
struct logged_order {
  using element = int;
  static int compare(int a, int b) {
    events.push_back("c(" + std::to_string(a) + "," + std::to_string(b) + ")");
    return test::three_way(a, b);
  }
};

// Logs the key, then hands over to join_avl. Whatever is passed as l and r was built before the
// call, so inner joins appear in the log ahead of outer ones.
struct logging_join {
  template <class T>
  T operator()(T l, const int& k, T r) const {
    events.push_back("j(" + std::to_string(k) + ")");
    return join_avl(std::move(l), k, std::move(r));
  }
};

// Both ends are included, so range(1, 5) gives five elements; lo above hi gives an empty vector.
std::vector<int> range(int lo, int hi) {
  std::vector<int> out;
  for (int i = lo; i <= hi; ++i)
    out.push_back(i);
  return out;
}

// Runs each test once per memory policy against the same expected log, so the order of calls must
// not depend on the policy.
template <class Memory>
class JoinAlgorithms : public ::testing::Test {
 protected:
  using algo = join_algorithms<logged_order, Memory>;
  using T = tree<int, Memory>;
  using strings = std::vector<std::string>;
  static constexpr logging_join join{};

  // The log is a global shared by all the tests, and each expects it to start empty.
  void SetUp() override { events.clear(); }

  static T leaf(int x) { return test::leaf<T>(x); }
  // The perfect tree of 1..7: 4 over 2 (1, 3) and 6 (5, 7), built without comparing anything.
  static T one_to_seven() { return node(node(leaf(1), 2, leaf(3)), 4, node(leaf(5), 6, leaf(7))); }
};
TYPED_TEST_SUITE(JoinAlgorithms, test::memory_policies, test::policy_names);

TYPED_TEST(JoinAlgorithms, SplitOfEmptyFindsNothingAndComparesNothing) {
  using algo = typename TestFixture::algo;
  const auto [l, found, r] = algo::split(this->join, typename TestFixture::T(), 3);
  EXPECT_FALSE(l);
  EXPECT_FALSE(found);
  EXPECT_FALSE(r);
  EXPECT_TRUE(events.empty());
}

TYPED_TEST(JoinAlgorithms, SplitAtTheRootReturnsItsOwnSubtrees) {
  using algo = typename TestFixture::algo;
  const auto t = this->one_to_seven();
  const auto [l, found, r] = algo::split(this->join, t, 4);
  EXPECT_TRUE(found);
  // A hit at the root needs no join, so the halves are the very subtrees of t, after a single
  // comparison.
  EXPECT_EQ(l, t->left);
  EXPECT_EQ(r, t->right);
  EXPECT_EQ(events, typename TestFixture::strings{"c(4,4)"});
}

TYPED_TEST(JoinAlgorithms, SplitComparesTheKeyFirstAndRejoinsOnTheWayBack) {
  using algo = typename TestFixture::algo;
  using strings = typename TestFixture::strings;
  const auto t = this->one_to_seven();
  const auto [l, found, r] = algo::split(this->join, t, 6);
  EXPECT_TRUE(found);
  EXPECT_EQ(test::elements(l), range(1, 5));
  EXPECT_EQ(r, t->right->right);
  // Below 4 the key is found at 6, whose subtrees are 5 and 7. On the way back 4 is joined between
  // its left subtree and 5, giving 1 to 5, while 7 is passed up untouched.
  EXPECT_EQ(events, (strings{"c(6,4)", "c(6,6)", "j(4)"}));

  events.clear();
  const auto [below, absent, above] = algo::split(this->join, t, 0);
  EXPECT_FALSE(absent);
  EXPECT_FALSE(below);
  // An absent key descends to an empty tree, then each node passed is joined again from the bottom
  // up, here all onto the upper half.
  EXPECT_EQ(events, (strings{"c(0,4)", "c(0,2)", "c(0,1)", "j(1)", "j(2)", "j(4)"}));
  EXPECT_EQ(test::elements(above), range(1, 7));
  EXPECT_TRUE(test::is_avl<logged_order>(above));
}

TYPED_TEST(JoinAlgorithms, RemoveMaxEltFollowsTheRightSpine) {
  using algo = typename TestFixture::algo;
  using T = typename TestFixture::T;
  const auto [rest, max] = algo::remove_max_elt(this->join, this->one_to_seven());
  EXPECT_EQ(max, 7);
  EXPECT_EQ(test::elements(rest), range(1, 6));
  // No comparison is made: the maximum is the node with no right child. 7 is taken out without a
  // join, then 6 and 4 are joined again over what remains.
  EXPECT_EQ(events, (typename TestFixture::strings{"j(6)", "j(4)"}));

  const auto [nothing, only] = algo::remove_max_elt(this->join, this->leaf(9));
  EXPECT_FALSE(nothing);
  EXPECT_EQ(only, 9);

  EXPECT_THAT([&] { algo::remove_max_elt(this->join, T()); }, fails_with("arbre vide"));
}

TYPED_TEST(JoinAlgorithms, MergeReturnsTrItselfAfterAnEmptyTlAndRebuildsOnlyTheRightSpine) {
  using algo = typename TestFixture::algo;
  using T = typename TestFixture::T;
  const T t = this->one_to_seven();
  EXPECT_EQ(algo::merge(this->join, T(), t), t);
  EXPECT_TRUE(events.empty());

  const T merged = algo::merge(this->join, t, T());
  // Only an empty left operand is a shortcut. Here 7 is taken out of t and used as the joining
  // key, so the result has the same elements but a new root.
  EXPECT_NE(merged, t);
  EXPECT_EQ(test::elements(merged), range(1, 7));
  EXPECT_TRUE(test::is_avl<logged_order>(merged));
  EXPECT_EQ(test::nodes(merged).count(&*t->left), 1u);  // off the right spine: shared
}

TYPED_TEST(JoinAlgorithms, AddOfAPresentElementSplitsFullyThenReturnsTheTreeItself) {
  using algo = typename TestFixture::algo;
  using strings = typename TestFixture::strings;
  const auto t = this->one_to_seven();
  EXPECT_EQ(algo::add_gen(this->join, 3, t), t);
  // The split runs to the end, joins included, before the element is known to be present; its
  // halves are then dropped and t is returned.
  EXPECT_EQ(events, (strings{"c(3,4)", "c(3,2)", "c(3,3)", "j(2)", "j(4)"}));

  events.clear();
  const auto added = algo::add_gen(this->join, 8, t);
  EXPECT_EQ(test::elements(added), range(1, 8));
  // The first three joins rebuild 1 to 7 as the lower half of the split; j(8) then puts the new
  // element between that and the empty upper half.
  EXPECT_EQ(events, (strings{"c(8,4)", "c(8,6)", "c(8,7)", "j(7)", "j(6)", "j(4)", "j(8)"}));
}

TYPED_TEST(JoinAlgorithms, RemoveOfAnAbsentElementReturnsTheTreeItself) {
  using algo = typename TestFixture::algo;
  const auto t = this->one_to_seven();
  EXPECT_EQ(algo::remove_gen(this->join, 0, t), t);
  const auto removed = algo::remove_gen(this->join, 4, t);
  EXPECT_EQ(test::elements(removed), (std::vector<int>{1, 2, 3, 5, 6, 7}));
  EXPECT_TRUE(test::is_avl<logged_order>(removed));
}

TYPED_TEST(JoinAlgorithms, EmptyOperands) {
  using algo = typename TestFixture::algo;
  using T = typename TestFixture::T;
  const T t = this->one_to_seven(), none;
  EXPECT_EQ(algo::union_gen(this->join, t, none), t);
  EXPECT_EQ(algo::union_gen(this->join, none, t), t);
  EXPECT_FALSE(algo::inter_gen(this->join, t, none));
  EXPECT_FALSE(algo::inter_gen(this->join, none, t));
  EXPECT_FALSE(algo::diff_gen(this->join, none, t));
  EXPECT_EQ(algo::diff_gen(this->join, t, none), t);
  EXPECT_TRUE(events.empty());
}

// The call orders below are worked out by hand from the algorithms: the left halves first, the
// joins on the way back up.
TYPED_TEST(JoinAlgorithms, UnionSplitsByTheSecondTreeAndRecursesLeftFirst) {
  using algo = typename TestFixture::algo;
  using T = typename TestFixture::T;
  const T t1 = this->leaf(2), t2 = node(this->leaf(1), 3, T());
  const T u = algo::union_gen(this->join, t1, t2);
  EXPECT_EQ(test::shape(u), "((1)2(3))");  // the last join rebalances
  // Splitting (2) at 3 gives c(3,2) and j(2); splitting the lower half at 1 gives c(1,2) and j(2).
  // Then j(1) makes (1(2)), and j(3) finds heights 2 and 0, which it rotates to put 2 at the root.
  EXPECT_EQ(events,
            (typename TestFixture::strings{"c(3,2)", "j(2)", "c(1,2)", "j(2)", "j(1)", "j(3)"}));
}

TYPED_TEST(JoinAlgorithms, InterJoinsFoundKeysAndMergesAroundMissingOnes) {
  using algo = typename TestFixture::algo;
  const auto t1 = node(this->leaf(1), 2, this->leaf(3)), t2 = node(this->leaf(0), 2, this->leaf(4));
  const auto i = algo::inter_gen(this->join, t1, t2);
  EXPECT_EQ(test::shape(i), "(2)");
  // 0 and 4 are missing from t1, so their splits log j(1) and j(3), yet the merges around them
  // have empty operands and log nothing. Only the shared key 2 is joined into the result.
  EXPECT_EQ(events,
            (typename TestFixture::strings{"c(2,2)", "c(0,1)", "j(1)", "c(4,3)", "j(3)", "j(2)"}));
}

TYPED_TEST(JoinAlgorithms, DiffMergesWhatIsLeftOnBothSides) {
  using algo = typename TestFixture::algo;
  const auto t1 = node(this->leaf(1), 2, this->leaf(3)), t2 = this->leaf(2);
  const auto d = algo::diff_gen(this->join, t1, t2);
  EXPECT_EQ(test::shape(d), "(1(3))");
  EXPECT_EQ(d->right, t1->right);
  // Once 2 is split out, merging (1) with (3) takes 1 as the maximum of the left side and joins it
  // to the untouched right leaf.
  EXPECT_EQ(events, (typename TestFixture::strings{"c(2,2)", "j(1)"}));
}

// key_order ignores the second field, so equal keys with different tags show which operand an
// element came from.
TYPED_TEST(JoinAlgorithms, TheSecondOperandsElementSurvivesUnionAndInter) {
  using K = join_algorithms<key_order, TypeParam>;
  using S = Tree::Make<key_order, TypeParam>;
  const auto first = S::of({{1, 1}, {2, 1}, {3, 1}, {5, 1}});
  const auto second = S::of({{2, 2}, {3, 2}, {4, 2}});
  EXPECT_EQ(test::elements(K::union_gen(join_avl, first, second)),
            (std::vector<keyed>{{1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 1}}));
  EXPECT_EQ(test::elements(K::inter_gen(join_avl, first, second)),
            (std::vector<keyed>{{2, 2}, {3, 2}}));
  EXPECT_EQ(test::elements(K::diff_gen(join_avl, first, second)),
            (std::vector<keyed>{{1, 1}, {5, 1}}));
  // Unlike union, add keeps the element already there: tag 9 is discarded and first comes back as
  // it was.
  EXPECT_EQ(K::add_gen(join_avl, keyed{3, 9}, first), first);
}

// The algorithms are generic over the join: with one that only builds a node (a plain,
// unbalanced search tree), they still compute the right sets; balance is the join's business.
TYPED_TEST(JoinAlgorithms, APlainNodeJoinGivesAnUnbalancedButCorrectTree) {
  using A = join_algorithms<test::int_order, TypeParam>;
  using T = typename A::tree;
  const auto plain = [](T l, const std::int64_t& k, T r) {
    return node(std::move(l), k, std::move(r));
  };
  T t;
  // Each x exceeds all the elements so far, so the upper half is always empty and the old tree
  // becomes the left child: a chain seven deep.
  for (std::int64_t x = 1; x <= 7; ++x)
    t = A::add_gen(plain, x, t);
  EXPECT_EQ(test::shape(t), "(((((((1)2)3)4)5)6)7)");
  EXPECT_EQ(test::violation<test::int_order>(t, test::balance::ignored), "");
  // The same check passes with balance ignored, so imbalance is the only rule this tree breaks.
  EXPECT_NE(test::violation<test::int_order>(t), "");

  const T odd = A::diff_gen(plain, t, A::add_gen(plain, 2, A::add_gen(plain, 4, T())));
  EXPECT_EQ(test::elements(odd), (std::vector<std::int64_t>{1, 3, 5, 6, 7}));
}

}  // namespace
