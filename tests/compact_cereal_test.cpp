// Compact sets in cereal archives: a set comes back the same in every kind of archive, and loads
// as a set of Make and back; versions come back sharing exactly the blocks they shared, leaves at
// the heights their links keep; and archives that are wrong, cut short or corrupt are refused with
// what is wrong, building nothing and leaking nothing.
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/archives/json.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/archives/xml.hpp>
#include <cereal/types/string.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <random>
#include <ranges>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <avlset/cereal.hpp>

#include "archive_support.hpp"
#include "compact_support.hpp"

namespace {

using test::archive_kind;
using test::archive_kinds;
using test::binary;
using test::int_order;
using test::raw;
using test::read_back;
using test::refusal;
using test::size_type;
using test::written;
using counted = test::counted<Tree::sharable_memory>;
struct text_order {
  using element = std::string;
  static int compare(const element& a, const element& b) { return a.compare(b); }
};

// A small capacity, for deep tops over many leaves and archives short enough to write by hand;
// and the module itself, at its own capacity.
template <class Ord>
using small = Tree::detail::compact_members<Ord, counted, 16>;
using Small = small<int_order>;
using Compact = Tree::Make_compact<int_order, counted>;
using S = Tree::Make<int_order, counted>;

template <class E>
E element_of(std::int64_t v) {
  if constexpr (std::is_same_v<E, std::string>) {
    return std::to_string(v).append("k");  // not "k" + ..., which g++ 12 wrongly warns of
  } else {
    return v;
  }
}

template <class Kind>
class CompactArchives : public ::testing::Test {};
TYPED_TEST_SUITE(CompactArchives, archive_kinds);

// One set, of sizes about a leaf's: saved and loaded back built as of and of_sorted build it, in
// full leaves; among other values by archived; and the same archive loaded by Make, and Make's by
// the compact sets, which write their sets alike.
TYPED_TEST(CompactArchives, GiveBackWhatWasSavedAndTradeSetsWithMake) {
  for (const std::size_t size : {0, 1, 16, 17, 33, 64, 65, 1000}) {
    const std::vector<std::int64_t> keys = test::random_keys(size, 4 * size + 1, size);
    const Small::tree small = Small::of(keys);
    const Compact::tree compact = Compact::of(keys);
    const S::tree s = S::of(keys);
    const std::string bytes = written<TypeParam>([&](auto& archive) {
      Small::save(archive, small);
      archive(cereal::make_nvp("before", 7), Compact::archived(compact),
              cereal::make_nvp("after", 8));
      S::save(archive, s);
      Compact::save(archive, compact);
    });
    read_back<TypeParam>(bytes, [&](auto& archive) {
      const Small::tree small2 = Small::load(archive);
      EXPECT_EQ(test::violation<int_order>(small2), "") << size;
      EXPECT_EQ(test::shape(small2), test::shape(small));
      int before = 0, after = 0;
      Compact::tree nested;
      archive(before, Compact::archived(nested), after);
      EXPECT_EQ(before, 7);
      EXPECT_EQ(after, 8);
      EXPECT_EQ(test::violation<int_order>(nested), "");
      EXPECT_EQ(test::shape(nested), test::shape(compact));
      const Compact::tree from_make = Compact::load(archive);
      EXPECT_EQ(test::violation<int_order>(from_make), "");
      EXPECT_EQ(test::shape(from_make), test::shape(compact));
      const S::tree to_make = S::load(archive);
      EXPECT_TRUE(test::is_avl<int_order>(to_make));
      EXPECT_EQ(test::elements(to_make), test::elements(compact));
      return 0;
    });
  }
}

// Walks saved versions and their loaded copies in step, matching each block of the saved ones to
// one block of the loaded ones and back: the loaded versions share a block exactly where the
// saved ones did, no more, no less. What breaks the match, or nothing.
template <class T>
class block_match {
 public:
  std::string walk(const T& saved, const T& loaded) {
    if (static_cast<bool>(saved.root_link()) != static_cast<bool>(loaded.root_link()))
      return "a version empty in one and not the other";
    return saved.root_link() ? walk(saved.root_link(), loaded.root_link()) : "";
  }

 private:
  std::string walk(const typename T::link& saved, const typename T::link& loaded) {
    const auto [at, fresh] = to_loaded_.emplace(saved.address(), loaded.address());
    if (!fresh) return at->second == loaded.address() ? "" : "a block shared, loaded as two";
    if (!to_saved_.emplace(loaded.address(), saved.address()).second)
      return "two blocks loaded as one";
    if (saved.is_leaf() != loaded.is_leaf()) return "a leaf loaded as a node, or back";
    if (saved.is_leaf()) return "";
    const std::string left = walk(saved.as_node()->left, loaded.as_node()->left);
    return left.empty() ? walk(saved.as_node()->right, loaded.as_node()->right) : left;
  }

  std::unordered_map<const void*, const void*> to_loaded_, to_saved_;
};

template <class Ord>
struct less_by {
  bool operator()(const typename Ord::element& a, const typename Ord::element& b) const {
    return Ord::compare(a, b) < 0;
  }
};

// Versions made from one another by add, remove and union_, in random order, with their models;
// one of them twice.
template <class Ord, class M>
struct random_versions {
  using E = typename Ord::element;
  std::vector<typename M::tree> versions{M::empty};
  std::vector<std::set<E, less_by<Ord>>> models = {std::set<E, less_by<Ord>>()};
  std::size_t repeated = 0;  // the version that is there twice, the second time last

  random_versions(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const auto x = [&] { return element_of<E>(static_cast<std::int64_t>(random() % 3000)); };
    while (versions.size() < count) {
      const std::size_t from = random() % versions.size(), other = random() % versions.size();
      auto made = versions[from];
      auto model = models[from];
      switch (random() % 4) {
        case 0:
        case 1:  // a run of additions
          for (int i = 0; i < 30; ++i) {
            const E added = x();
            made = M::add(added, made);
            model.insert(added);
          }
          break;
        case 2:  // removals, of present elements mostly
          for (int i = 0; i < 10 && !model.empty(); ++i) {
            auto at = model.begin();
            std::advance(at, static_cast<long>(random() % model.size()));
            const E removed = random() % 4 == 0 ? x() : *at;
            made = M::remove(removed, made);
            model.erase(removed);
          }
          break;
        case 3:
          made = M::union_(made, versions[other]);
          model.insert(models[other].begin(), models[other].end());
          break;
      }
      versions.push_back(std::move(made));
      models.push_back(std::move(model));
    }
    repeated = count / 2;
    versions.push_back(versions[repeated]);
    models.push_back(models[repeated]);
  }
};

// A few hundred versions, saved and loaded: each the same as its model and sound, in the same
// shape at the same heights, sharing what the saved ones shared; saved again, the same archive.
template <class Ord, class M, class Kind>
void versions_come_back(std::size_t count, std::uint64_t seed) {
  using T = typename M::tree;
  const random_versions<Ord, M> made(count, seed);
  const std::vector<T>& versions = made.versions;
  const std::string bytes =
      written<Kind>([&](auto& archive) { M::save_versions(archive, versions); });
  const std::vector<T> loaded =
      read_back<Kind>(bytes, [](auto& archive) { return M::load_versions(archive); });
  ASSERT_EQ(loaded.size(), versions.size());
  block_match<T> match;
  for (std::size_t v = 0; v < versions.size(); ++v) {
    ASSERT_EQ(test::violation<Ord>(loaded[v]), "") << "version " << v;
    ASSERT_TRUE(std::ranges::equal(test::elements(loaded[v]), made.models[v])) << "version " << v;
    ASSERT_EQ(test::shape(loaded[v]), test::shape(versions[v])) << "version " << v;
    ASSERT_EQ(match.walk(versions[v], loaded[v]), "") << "version " << v;
  }
  EXPECT_TRUE(loaded.back() == loaded[made.repeated]);
  EXPECT_EQ(written<Kind>([&](auto& archive) { M::save_versions(archive, loaded); }), bytes)
      << "what was loaded does not save as it was saved";
}

TYPED_TEST(CompactArchives, VersionsComeBackSharingWhatTheyShared) {
  versions_come_back<int_order, Small, TypeParam>(300, 1);
  versions_come_back<text_order, small<text_order>, TypeParam>(300, 2);
  versions_come_back<int_order, Compact, TypeParam>(200, 3);
}

// Versions that a range makes as it is read, and drops after, are held till they are written:
// else a block freed and made again at its address would be taken for one written before.
static_assert(std::ranges::input_range<test::versions_made_when_read<Small>>);

TEST(CompactArchivesOfVersions, TakeVersionsMadeAsTheRangeIsRead) {
  const Small::tree base = Small::of(test::random_keys(200, 1000, 8));
  const std::string bytes = written<binary>([&](auto& archive) {
    Small::save_versions(archive, test::versions_made_when_read<Small>{&base});
  });
  const auto loaded =
      read_back<binary>(bytes, [](auto& archive) { return Small::load_versions(archive); });
  ASSERT_EQ(loaded.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(test::elements(loaded[i]), test::elements(Small::add(10'000 + i, base)));
}

// How a node reaches a child in a versions archive: 1, the last block not taken yet; 2, by index.
constexpr std::uint8_t stacked = 1, indexed = 2;
constexpr std::uint8_t links(std::uint8_t left, std::uint8_t right) {
  return static_cast<std::uint8_t>(left | right << 2);
}

// A versions archive written by hand, for the module of capacity 16: the number of blocks, the
// blocks, then the versions. A leaf is its links, 0, and its elements as a sequence; a node its
// links, the heights it keeps for its children, the indices of those it reaches by index, and
// its element; a version its root's index and the height it keeps for it.
class by_hand {
 public:
  explicit by_hand(size_type blocks) { r_(blocks); }
  by_hand& leaf(std::initializer_list<std::int64_t> elements) {
    r_(std::uint8_t{0}, size_type{elements.size()});
    for (const std::int64_t x : elements)
      r_(x);
    return *this;
  }
  // The leaf of count elements from first on.
  by_hand& run(std::int64_t first, std::size_t count) {
    r_(std::uint8_t{0}, size_type{count});
    for (std::size_t i = 0; i < count; ++i)
      r_(first + static_cast<std::int64_t>(i));
    return *this;
  }
  by_hand& node(std::uint8_t left_height, std::uint8_t right_height, std::int64_t element,
                std::uint8_t how = links(stacked, stacked), size_type left = 0,
                size_type right = 0) {
    r_(how, left_height, right_height);
    if ((how & 3) == indexed) r_(left);
    if ((how >> 2) == indexed) r_(right);
    r_(element);
    return *this;
  }
  // The versions, each its root's index and height.
  std::string versions(std::initializer_list<std::pair<size_type, std::uint8_t>> roots) {
    r_(size_type{roots.size()});
    for (const auto& [root, height] : roots)
      r_(root, height);
    return r_.str();
  }
  std::string cut() const { return r_.str(); }

 private:
  raw r_;
};

// Two leaves of 8 under a node, as blocks 1 to 3: with the defaults, a tree of 0 to 16 at height
// 5.
std::string two_leaves(std::initializer_list<std::pair<size_type, std::uint8_t>> roots,
                       std::uint8_t left_height = 4, std::uint8_t right_height = 4,
                       std::int64_t element = 8) {
  return by_hand(3).run(0, 8).run(9, 8).node(left_height, right_height, element).versions(roots);
}

const auto load_set = [](auto& archive) { Small::load(archive); };
const auto load_versions = [](auto& archive) { Small::load_versions(archive); };

TEST(BadCompactArchives, AreRefusedNamingWhatIsWrong) {
  using ::testing::HasSubstr;
  const struct {
    const char* name;
    std::string bytes;
    std::function<void(cereal::BinaryInputArchive&)> load;
    const char* says;
  } cases[] = {
      {"a set out of order",
       raw()(size_type{3}, std::int64_t{1}, std::int64_t{5}, std::int64_t{4}).str(), load_set,
       "avlset: element 3 of 3 is out of order"},
      {"a set repeating an element", raw()(size_type{2}, std::int64_t{5}, std::int64_t{5}).str(),
       load_set, "element 2 of 2 repeats the one before it"},
      {"a set of a size the data does not hold", raw()(size_type{1} << 60, std::int64_t{1}).str(),
       load_set, "where element 2 of 1152921504606846976 should be"},
      {"a leaf of no element", by_hand(1).leaf({}).versions({{1, 1}}), load_versions,
       "block 1 of 1 is a leaf of 0 elements, where a leaf holds 1 to 16"},
      {"a leaf of more than a leaf holds", by_hand(1).run(0, 17).versions({{1, 5}}), load_versions,
       "block 1 of 1 is a leaf of 17 elements"},
      {"a leaf of a size the data does not hold, refused unread",
       raw()(size_type{1}, std::uint8_t{0}, size_type{1} << 60).str(), load_versions,
       "block 1 of 1 is a leaf of 1152921504606846976 elements"},
      {"a leaf out of order", by_hand(1).leaf({1, 3, 2}).versions({{1, 2}}), load_versions,
       "element 3 of 3 in block 1 of 1 is out of order"},
      {"a leaf repeating an element", by_hand(1).leaf({1, 1}).versions({{1, 2}}), load_versions,
       "element 2 of 2 in block 1 of 1 repeats the one before it"},
      {"links of no known kind",
       by_hand(3).run(0, 8).run(9, 8).node(4, 4, 8, 0x15).versions({{3, 5}}), load_versions,
       "block 3 of 3 has links of no known kind"},
      {"a link of no known kind",
       by_hand(3).run(0, 8).run(9, 8).node(4, 4, 8, links(3, stacked)).versions({{3, 5}}),
       load_versions, "block 3 of 3 has a link of no known kind"},
      {"a node with an empty child",
       by_hand(2).run(0, 8).node(4, 4, 8, links(stacked, 0)).versions({{2, 5}}), load_versions,
       "block 2 of 2 is a node with an empty child"},
      {"a child that no block left", by_hand(1).node(4, 4, 8).versions({{1, 5}}), load_versions,
       "block 1 of 1 takes a child that no block before it left"},
      {"a block referring to itself",
       by_hand(3).run(0, 8).run(9, 8).node(4, 4, 8, links(indexed, stacked), 3).versions({{3, 5}}),
       load_versions, "block 3 of 3 refers to block 3, not read before it"},
      {"a leaf child at a height no tree of its elements has", two_leaves({{3, 6}}, 5, 4),
       load_versions,
       "block 3 of 3 keeps height 5 for its left child, a leaf of 8 elements, which no AVL tree "
       "of height 5 holds"},
      {"a node child at a height not its own",
       by_hand(7)
           .run(0, 8)
           .run(9, 8)
           .node(4, 4, 8)
           .run(18, 8)
           .run(27, 8)
           .node(4, 4, 26)
           .node(5, 6, 17)
           .versions({{7, 7}}),
       load_versions, "block 7 of 7 keeps height 6 for its right child, a node of height 5"},
      {"children two heights apart",
       by_hand(5).run(0, 8).run(9, 8).node(4, 4, 8).run(18, 4).node(5, 3, 17).versions({{5, 6}}),
       load_versions, "block 5 of 5 has children of heights 5 and 3, which are not balanced"},
      {"a node of no more than a leaf holds",
       by_hand(3).run(0, 4).run(5, 4).node(3, 3, 4).versions({{3, 4}}), load_versions,
       "block 3 of 3 is a node of 9 elements, which a leaf holds: a node holds more than 16"},
      {"an element not above its left subtree", two_leaves({{3, 5}}, 4, 4, 5), load_versions,
       "block 3 of 3 is not greater than every element of its left subtree"},
      {"an element not below its right subtree", two_leaves({{3, 5}}, 4, 4, 12), load_versions,
       "block 3 of 3 is not less than every element of its right subtree"},
      {"one leaf as both children",
       by_hand(2).run(0, 8).node(4, 4, 8, links(indexed, indexed), 1, 1).versions({{2, 5}}),
       load_versions, "block 2 of 2 is not less than every element of its right subtree"},
      {"a root at a height not its node's", two_leaves({{3, 6}}), load_versions,
       "version 1 of 1 keeps height 6 for its root, a node of height 5"},
      {"a leaf root at a height no tree of its elements has",
       by_hand(1).run(0, 8).versions({{1, 3}}), load_versions,
       "version 1 of 1 keeps height 3 for its root, a leaf of 8 elements, which no AVL tree of "
       "height 3 holds"},
      {"an empty version at a height", by_hand(0).versions({{0, 2}}), load_versions,
       "version 1 of 1 keeps height 2 for the empty set"},
      {"a root among no blocks", two_leaves({{4, 5}}), load_versions,
       "the root of version 1 of 1, 4, is not among the 3 blocks"},
      {"fewer blocks than said", by_hand(3).run(0, 8).cut(), load_versions,
       "where block 2 of 3 should be"},
      {"no versions after the blocks", by_hand(3).run(0, 8).run(9, 8).node(4, 4, 8).cut(),
       load_versions, "where the number of versions should be"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(refusal(c.bytes, c.load), HasSubstr(c.says)) << c.name;
}

// The heights are the links': one leaf of 7 elements hangs at height 3 as one version, at 4 as
// another and in a node, where its sibling is reached by the stack and it by its index. Loaded
// as written, and saved again as written. Versions made by the members seldom hang a leaf at two
// heights, so it is written by hand.
TEST(CompactArchivesOfVersions, KeepALeafAtTheHeightsItsLinksKeep) {
  const std::string bytes = by_hand(3)
                                .run(0, 7)
                                .run(8, 10)
                                .node(4, 4, 7, links(indexed, stacked), 1)
                                .versions({{1, 3}, {1, 4}, {3, 5}});
  const auto loaded =
      read_back<binary>(bytes, [](auto& archive) { return Small::load_versions(archive); });
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(test::shape(loaded[0]), "[0 1 2 3 4 5 6]3");
  EXPECT_EQ(test::shape(loaded[1]), "[0 1 2 3 4 5 6]4");
  EXPECT_EQ(test::shape(loaded[2]), "([0 1 2 3 4 5 6]4 7 [8 9 10 11 12 13 14 15 16 17]4)5");
  EXPECT_TRUE(loaded[0].root_link() == loaded[1].root_link());
  EXPECT_TRUE(loaded[2].node().left == loaded[0].root_link());
  for (const auto& v : loaded)
    EXPECT_EQ(test::violation<int_order>(v), "");
  EXPECT_EQ(written<binary>([&](auto& archive) { Small::save_versions(archive, loaded); }), bytes);
}

// Every archive cut short is refused, wherever it is cut, and leaves nothing behind.
TEST(BadCompactArchives, CutShortAnywhereAreRefused) {
  const random_versions<int_order, Small> made(6, 4);
  const std::string one =
      written<binary>([&](auto& archive) { Small::save(archive, made.versions.back()); });
  const std::string many =
      written<binary>([&](auto& archive) { Small::save_versions(archive, made.versions); });
  for (std::size_t cut = 0; cut < one.size(); ++cut)
    EXPECT_NE(refusal(one.substr(0, cut), load_set), "accepted") << "cut at " << cut;
  for (std::size_t cut = 0; cut < many.size(); ++cut)
    EXPECT_NE(refusal(many.substr(0, cut), load_versions), "accepted") << "cut at " << cut;
}

// Any byte of a versions archive changed: refused, or loaded into sound trees, and nothing left
// behind either way.
TEST(BadCompactArchives, CorruptVersionsGiveAnExceptionOrSoundTrees) {
  const random_versions<int_order, Small> made(4, 5);
  const std::string bytes =
      written<binary>([&](auto& archive) { Small::save_versions(archive, made.versions); });
  std::size_t refused = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (const int change : {1, 0x80, 0xff}) {
      std::string corrupt = bytes;
      corrupt[at] = static_cast<char>(corrupt[at] ^ change);
      const std::int64_t live = counted::in_use;
      try {
        std::istringstream in(corrupt);
        cereal::BinaryInputArchive archive(in);
        for (const Small::tree& v : Small::load_versions(archive))
          ASSERT_EQ(test::violation<int_order>(v), "") << "byte " << at << " ^ " << change;
      } catch (const cereal::Exception&) {
        ++refused;
      }
      ASSERT_EQ(counted::in_use, live) << "byte " << at << " ^ " << change;
    }
  }
  EXPECT_GT(refused, 0u);
}

}  // namespace
