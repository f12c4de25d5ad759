// Nodes, rotations and the AVL join, under every memory policy.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace Tree::detail;
using test::fails_with;
using test::int_order;
using E = std::int64_t;

template <class Memory>
class AvlJoin : public ::testing::Test {
 protected:
  using T = tree<E, Memory>;
  static T leaf(E x) { return test::leaf<T>(x); }

  // A tree built node by node with no rebalancing: its shape is exactly as written.
  static T chain_right(std::initializer_list<E> xs) {
    std::vector<E> v(xs);
    T t;
    for (auto it = v.rbegin(); it != v.rend(); ++it)
      t = node(T(), *it, t);
    return t;
  }

  // A balanced tree of the consecutive elements [lo, hi), built by halves.
  static T balanced(E lo, E hi) {
    if (lo >= hi) return T();
    const E mid = lo + (hi - lo) / 2;
    return node(balanced(lo, mid), mid, balanced(mid + 1, hi));
  }
};
TYPED_TEST_SUITE(AvlJoin, test::memory_policies, test::policy_names);

TYPED_TEST(AvlJoin, NodeStoresOnePlusTheTallerChildsHeight) {
  using T = typename TestFixture::T;
  EXPECT_EQ(height(T()), 0);
  EXPECT_EQ(height(this->leaf(1)), 1);
  const T lopsided =
      node(this->chain_right({1, 2, 3}), 4, T());  // not balanced, built all the same
  EXPECT_EQ(height(lopsided), 4);
  EXPECT_EQ(test::shape(lopsided), "((1(2(3)))4)");
}

TYPED_TEST(AvlJoin, InvariantCheckerFindsEachKindOfBreach) {
  using T = typename TestFixture::T;
  EXPECT_EQ(test::violation<int_order>(this->balanced(0, 100)), "");
  EXPECT_EQ(test::violation<int_order>(T()), "");

  const T unbalanced = node(this->chain_right({1, 2}), 3, T());
  EXPECT_EQ(test::violation<int_order>(unbalanced), "children of heights 2 and 0");
  EXPECT_EQ(test::violation<int_order>(unbalanced, test::balance::ignored), "");

  const T out_of_order = node(this->leaf(5), 3, T());
  EXPECT_EQ(test::violation<int_order>(out_of_order), "order broken at a node of height 2");
  const T duplicate = node(this->leaf(3), 3, T());
  EXPECT_EQ(test::violation<int_order>(duplicate), "order broken at a node of height 2");

  const T wrong_height(node_ref<typename T::node_type, TypeParam>::make(3, this->leaf(1), 2, T()));
  EXPECT_EQ(test::violation<int_order>(wrong_height), "stored height 3 where the children give 2");
  EXPECT_FALSE(test::is_avl<int_order>(wrong_height));
}

TYPED_TEST(AvlJoin, RotationRearrangesThreeNodesAndSharesTheirSubtrees) {
  using T = typename TestFixture::T;
  const T a = this->leaf(1), b = this->leaf(3), c = this->leaf(5);
  const T right_heavy = node(a, 2, node(b, 4, c));
  const T left_heavy = node(node(a, 2, b), 4, c);

  const T rotated_left = rotate_left(right_heavy);
  EXPECT_EQ(test::shape(rotated_left), test::shape(left_heavy));
  EXPECT_EQ(rotated_left->left->left, a);
  EXPECT_EQ(rotated_left->left->right, b);
  EXPECT_EQ(rotated_left->right, c);
  EXPECT_EQ(height(rotated_left), 3);

  const T rotated_right = rotate_right(left_heavy);
  EXPECT_EQ(test::shape(rotated_right), test::shape(right_heavy));
  EXPECT_EQ(rotated_right->left, a);
  EXPECT_EQ(rotated_right->right->left, b);
  EXPECT_EQ(rotated_right->right->right, c);
}

TYPED_TEST(AvlJoin, RotationFailsWithoutTheChildItLifts) {
  using T = typename TestFixture::T;
  for (const T& t : {T(), node(this->leaf(1), 2, T())})
    EXPECT_THAT([&] { rotate_left(t); }, fails_with("rotate_left"));
  for (const T& t : {T(), node(T(), 2, this->leaf(3))})
    EXPECT_THAT([&] { rotate_right(t); }, fails_with("rotate_right"));
}

TYPED_TEST(AvlJoin, OneSidedJoinFailsOnAnEmptyTallerSide) {
  using T = typename TestFixture::T;
  EXPECT_THAT([&] { join_avl_right(T(), E{1}, this->leaf(2)); }, fails_with("impossible"));
  EXPECT_THAT([&] { join_avl_left(this->leaf(0), E{1}, T()); }, fails_with("impossible"));
}

TYPED_TEST(AvlJoin, OfTwoEmptyTreesIsOneLeaf) {
  using T = typename TestFixture::T;
  const T t = join_avl(T(), E{7}, T());
  EXPECT_EQ(test::shape(t), "(7)");
  EXPECT_EQ(height(t), 1);
}

TYPED_TEST(AvlJoin, WithinOneLevelBuildsOneNodeOverBothTrees) {
  using T = typename TestFixture::T;
  const T tl = this->balanced(0, 3);  // height 2
  for (const T& tr : {this->balanced(4, 5), this->balanced(4, 7), this->balanced(4, 11)}) {
    const T t = join_avl(tl, E{3}, tr);  // tr of heights 1, 2, 3
    EXPECT_EQ(t->left, tl);
    EXPECT_EQ(t->right, tr);
    EXPECT_EQ(t->value, 3);
    EXPECT_EQ(test::new_nodes(t, {tl, tr}), 1u);
  }
}

TYPED_TEST(AvlJoin, DescendsTheSpineOfATallTreeJoinedToAnEmptyOne) {
  using T = typename TestFixture::T;
  const T tl = this->balanced(0, 15);  // perfect, height 4
  ASSERT_EQ(height(tl), 4);
  const T t = join_avl(tl, E{15}, T());
  EXPECT_TRUE(test::is_avl<int_order>(t));
  EXPECT_EQ(test::elements(t), test::elements(this->balanced(0, 16)));

  const T tr = this->balanced(1, 16);
  const T mirrored = join_avl(T(), E{0}, tr);
  EXPECT_TRUE(test::is_avl<int_order>(mirrored));
  EXPECT_EQ(test::elements(mirrored), test::elements(this->balanced(0, 16)));
}

// Every pair of heights up to 9 on both sides, with random AVL shapes: the result is balanced,
// holds everything in order, is as tall as the taller input or one more, and builds new nodes
// only along the spine it walks (one per level, plus at most one rotation's worth).
TYPED_TEST(AvlJoin, BalancesEveryPairOfShapes) {
  using T = typename TestFixture::T;
  std::mt19937_64 random(20261220);
  // A random AVL tree of height h over consecutive elements from next.
  auto random_tree = [&](auto& self, int h, E& next) -> T {
    if (h == 0) return T();
    const int choice = static_cast<int>(random() % 3);
    const int hl = choice == 0 ? h - 2 : h - 1, hr = choice == 2 ? h - 2 : h - 1;
    T l = self(self, std::max(hl, 0), next);
    const E v = next++;
    T r = self(self, std::max(hr, 0), next);
    return node(l, v, r);
  };
  for (int hl = 0; hl <= 9; ++hl) {
    for (int hr = 0; hr <= 9; ++hr) {
      for (int round = 0; round < 5; ++round) {
        E next = 0;
        const T tl = random_tree(random_tree, hl, next);
        const E k = next++;
        const T tr = random_tree(random_tree, hr, next);
        const T t = join_avl(tl, k, tr);
        ASSERT_TRUE(test::is_avl<int_order>(t)) << hl << " " << hr;
        ASSERT_EQ(test::elements(t).size(), static_cast<std::size_t>(next));
        ASSERT_EQ(test::elements(t), test::elements(this->balanced(0, next)));
        ASSERT_GE(height(t), std::max(hl, hr));
        ASSERT_LE(height(t), std::max(hl, hr) + 1);
        ASSERT_LE(test::new_nodes(t, {tl, tr}), static_cast<std::size_t>(std::abs(hl - hr) + 3));
      }
    }
  }
}

// A tree its holder is done with, taken apart (take_apart of an rvalue), under every policy with
// its nodes counted, and with elements that own memory of their own.
template <class Memory>
class TakenApart : public ::testing::Test {
 protected:
  using T = tree<std::string, Memory>;
  static std::int64_t in_use() { return Memory::in_use; }
  static std::string named(char c) { return std::string(40, c); }  // too long to sit in place
  static T three() {
    return node(test::leaf<T>(named('a')), named('b'), test::leaf<T>(named('c')));
  }
};
TYPED_TEST_SUITE(TakenApart, test::counted_memory_policies, test::policy_names);

// The only reference to the root: the root goes when the parts do, and its subtrees pass to them
// without being counted again, so that a subtree taken out is freed with its last handle.
TYPED_TEST(TakenApart, SoleRootEndsWithItsPartsAndHandsOnItsSubtrees) {
  using T = typename TestFixture::T;
  const std::int64_t before = this->in_use();
  T t = this->three();
  T taken_left;
  {
    auto [l, v, r] = take_apart(std::move(t));
    EXPECT_FALSE(t);
    taken_left = std::move(l);
    EXPECT_EQ(v, this->named('b'));  // still there while the parts are
    EXPECT_EQ(r->value, this->named('c'));
    EXPECT_EQ(this->in_use(), before + 3);
    // Handed on, not copied, the right subtree is the only reference to its node, so taking it
    // apart in turn frees that node, though the root it came from is still there.
    { auto [rl, rv, rr] = take_apart(std::move(r)); }
    EXPECT_EQ(this->in_use(), before + 2) << "the subtree was copied, not handed on";
  }
  EXPECT_EQ(this->in_use(), before + 1) << "the root stayed after its parts were gone";
  EXPECT_EQ(taken_left->value, this->named('a'));
  taken_left = T();
  EXPECT_EQ(this->in_use(), before) << "the subtree handed on was counted twice";
}

// A root that is shared stays whole: its subtrees are copied, and it loses only this reference.
TYPED_TEST(TakenApart, SharedRootStaysWholeAndItsSubtreesAreCopied) {
  using T = typename TestFixture::T;
  const std::int64_t before = this->in_use();
  const T kept = this->three();
  const std::string shape = test::shape(kept);
  T t = kept, taken_left;
  {
    auto [l, v, r] = take_apart(std::move(t));
    taken_left = std::move(l);
    EXPECT_EQ(taken_left, kept->left);
    EXPECT_EQ(v, this->named('b'));
  }
  taken_left = T();
  EXPECT_EQ(this->in_use(), before + 3);
  EXPECT_EQ(test::shape(kept), shape);
}

// Joins of trees their callers are done with, of every pair of heights up to 9, in which some
// subtrees are also held elsewhere, so that the joins and rotations take sole nodes over and read
// shared ones: each result is balanced and in order, the subtrees held elsewhere are as they
// were, and the nodes in use are exactly those of the result and of the subtrees held, none freed
// too early and none left behind.
TYPED_TEST(TakenApart, JoinsOfTreesTheCallerIsDoneWithKeepEveryNodeOnce) {
  using T = tree<E, TypeParam>;
  const std::int64_t before = this->in_use();
  std::mt19937_64 random(20261224);
  std::vector<T> held;  // subtrees shared with the trees joined
  auto random_tree = [&](auto& self, int h, E& next) -> T {
    if (h == 0) return T();
    const int choice = static_cast<int>(random() % 3);
    T l = self(self, std::max(choice == 0 ? h - 2 : h - 1, 0), next);
    const E v = next++;
    T r = self(self, std::max(choice == 2 ? h - 2 : h - 1, 0), next);
    T t = node(std::move(l), v, std::move(r));
    if (random() % 8 == 0) held.push_back(t);
    return t;
  };
  for (int hl = 0; hl <= 9; ++hl) {
    for (int hr = 0; hr <= 9; ++hr) {
      held.clear();
      E next = 0;
      T tl = random_tree(random_tree, hl, next);
      const E k = next++;
      T tr = random_tree(random_tree, hr, next);
      std::vector<std::string> held_shapes;
      for (const T& h : held)
        held_shapes.push_back(test::shape(h));
      const T t = join_avl(std::move(tl), k, std::move(tr));
      ASSERT_TRUE(test::is_avl<int_order>(t)) << hl << " " << hr;
      std::vector<E> all(static_cast<std::size_t>(next));
      std::iota(all.begin(), all.end(), E{0});
      ASSERT_EQ(test::elements(t), all) << hl << " " << hr;
      auto in_use = test::nodes(t);
      for (std::size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(test::shape(held[i]), held_shapes[i]) << hl << " " << hr;
        test::collect_nodes(held[i], in_use);
      }
      ASSERT_EQ(this->in_use() - before, static_cast<std::int64_t>(in_use.size()))
          << hl << " " << hr;
    }
  }
  held.clear();
  EXPECT_EQ(this->in_use(), before);
}

}  // namespace
