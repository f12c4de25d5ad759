// Sets and maps in cereal archives: what is saved comes back the same, in every kind of archive,
// versions sharing exactly the nodes they shared; and archives that are wrong, cut short or
// hostile are refused with what is wrong, building nothing and leaking nothing.
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/archives/json.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/archives/xml.hpp>
#include <cereal/types/string.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <ranges>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <avlset/augmented.hpp>
#include <avlset/cereal.hpp>

#include "archive_support.hpp"
#include "test_support.hpp"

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
using S = Tree::Make<int_order, counted>;
using Words = Tree::Make_map<int_order, std::string, counted>;

// Sums the elements of an augmented set: of gives one element's share, combine joins the shares of
// neighbouring parts, and identity is the 0 that adds nothing. A load that left a summary stale
// would show as a wrong total.
struct int64_sum {
  using value = std::int64_t;
  static value of(std::int64_t x) { return x; }
  static value combine(value a, value b) { return a + b; }
  static value identity() { return 0; }
};
using Summed = Tree::Make_augmented<int_order, int64_sum, counted>;

// The bound grows with the count, 4001 for 1000, so that draws spread over a range wider than the
// set; the + 1 keeps it from being 0 when the count is 0. A fixed seed gives the same keys on each
// run.
std::vector<std::int64_t> random_ints(std::size_t count, std::uint64_t seed) {
  return test::random_keys(count, static_cast<std::int64_t>(4 * count + 1), seed);
}

// Typed by kind of archive, so each TYPED_TEST below runs once for every entry of archive_kinds,
// text and binary alike going through the same checks.
template <class Kind>
class Archives : public ::testing::Test {};
TYPED_TEST_SUITE(Archives, archive_kinds);

// A set, a map and an augmented set, saved and loaded back: the same elements, balanced, the
// summaries built again; and a set among other values, by archived.
TYPED_TEST(Archives, GiveBackWhatWasSaved) {
  // The sizes cover the empty tree, a lone root and a tree of many levels.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}}) {
    // The three containers take different seeds, so that reading one in another's place would
    // show.
    const S::tree s = S::of(random_ints(size, size));
    Words::map m = Words::empty;
    for (std::int64_t k : random_ints(size, size + 1))
      m = Words::add(k, std::to_string(k) + "w", m);
    const Summed::tree summed = Summed::of(random_ints(size, size + 2));
    // An archive is read in the order it was written: the loads below must follow these saves step
    // for step, and a load moved or dropped there would put all that follow it out of step.
    const std::string bytes = written<TypeParam>([&](auto& archive) {
      S::save(archive, s);
      Words::save(archive, m);
      Summed::save(archive, summed);
      // The 7 and the 8 stand on either side of the set: if archived read too much or too little,
      // the value after it would not come back as 8.
      archive(cereal::make_nvp("before", 7), S::archived(s), cereal::make_nvp("after", 8));
    });
    read_back<TypeParam>(bytes, [&](auto& archive) {
      const S::tree s2 = S::load(archive);
      EXPECT_EQ(test::elements(s2), test::elements(s));
      EXPECT_TRUE(test::is_avl<int_order>(s2));
      // This load sits inside the expectation but still moves the archive on, so it has to stay
      // between the other two.
      EXPECT_EQ(Words::bindings(Words::load(archive)), Words::bindings(m));
      const Summed::tree summed2 = Summed::load(archive);
      EXPECT_EQ(Summed::aug_val(summed2), Summed::aug_val(summed));
      // The totals could agree while an inner node's summary is wrong, so the summaries within the
      // tree are checked too.
      EXPECT_EQ(test::summary_violation(summed2), "");
      int before = 0, after = 0;
      // Loading through archived fills the tree it is given, here one that starts empty.
      S::tree nested;
      archive(before, S::archived(nested), after);
      EXPECT_EQ(before, 7);
      EXPECT_EQ(after, 8);
      EXPECT_EQ(test::elements(nested), test::elements(s));
      return 0;
    });
  }
}

// How many nodes each pair of versions shares, the pairs of a version with itself giving their
// sizes: loaded versions must share as the saved ones did.
template <class T>
std::vector<std::vector<std::size_t>> sharing_of(const std::vector<T>& versions) {
  // A lower triangle: row v has v + 1 entries, the last being v's own size. Versions of 3 and 4
  // nodes with 2 in common give {{3}, {2, 4}}. Nodes are told apart by address, which is sound
  // because the vector keeps every version alive meanwhile.
  std::vector<std::vector<std::size_t>> shared(versions.size());
  for (std::size_t v = 0; v < versions.size(); ++v) {
    const auto mine = test::nodes(versions[v]);
    for (std::size_t w = 0; w <= v; ++w) {
      std::size_t both = 0;
      for (const void* node : test::nodes(versions[w]))
        both += mine.count(node);
      shared[v].push_back(both);
    }
  }
  return shared;
}

TYPED_TEST(Archives, VersionsComeBackSharingWhatTheyShared) {
  std::vector<S::tree> versions{S::empty, S::of(random_ints(300, 5))};
  std::mt19937 random(9);
  for (int i = 0; i < 40; ++i) {
    // This refers into the vector that push_back may reallocate; it is used only while the
    // argument is built, which is over before the vector grows.
    const S::tree& from = versions[random() % versions.size()];
    const std::int64_t x = static_cast<std::int64_t>(random() % 1300);
    // Adding x first makes sure there is a least element to take, even when the version picked is
    // empty. If x itself is the least and was not in that version, the removal is of an element
    // that is absent.
    versions.push_back(i % 3 == 0 ? S::remove(*S::min_elt(S::add(x, from)), from)
                                  : S::add(x, from));
  }
  // Index 3 is the tree made at i = 1; its copy lands at index 42, and the last check wants the
  // two loaded handles equal.
  versions.push_back(versions[3]);  // the same version twice
  const std::string bytes =
      written<TypeParam>([&](auto& archive) { S::save_versions(archive, versions); });
  const auto loaded =
      read_back<TypeParam>(bytes, [](auto& archive) { return S::load_versions(archive); });
  // Asserted and not just expected, since the loop below indexes the loaded versions by the saved
  // ones' count.
  ASSERT_EQ(loaded.size(), versions.size());
  for (std::size_t v = 0; v < versions.size(); ++v) {
    EXPECT_EQ(test::shape(loaded[v]), test::shape(versions[v])) << "version " << v;
    EXPECT_TRUE(test::is_avl<int_order>(loaded[v]));
  }
  EXPECT_EQ(sharing_of(loaded), sharing_of(versions));
  EXPECT_EQ(loaded.back(), loaded[3]);
}

// An input range need not allow a second pass, so this is the least that a range of versions can
// offer.
static_assert(std::ranges::input_range<test::versions_made_when_read<S>>);

TEST(ArchivesOfVersions, TakeVersionsMadeAsTheRangeIsRead) {
  const S::tree base = S::of(random_ints(200, 8));
  const std::string bytes = written<binary>(
      [&](auto& archive) { S::save_versions(archive, test::versions_made_when_read<S>{&base}); });
  const auto loaded =
      read_back<binary>(bytes, [](auto& archive) { return S::load_versions(archive); });
  // Ten versions, each made from base and not from the one before: base with 10000 added, up to
  // base with 10009.
  ASSERT_EQ(loaded.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(test::elements(loaded[i]), test::elements(S::add(10'000 + i, base)));
}

// A text archive's numbers that are no numbers: cereal reads them with std::stoul and its kin,
// and the failure is told as any other.
TEST(BadArchives, TextThatIsNoNumberIsRefusedAsAnyOther) {
  using xml = archive_kind<cereal::XMLOutputArchive, cereal::XMLInputArchive>;
  const std::string bytes = written<xml>([&](auto& archive) {
    S::save_versions(archive, std::vector<S::tree>{S::of({1, 2, 3})});
  });
  // Letters make the conversion throw std::invalid_argument, and twenty nines are past 64 bits,
  // which gives std::out_of_range. Both must arrive as cereal::Exception, naming the node being
  // read.
  for (const auto& [field, lie] :
       {std::pair<std::string, std::string>{"<height>1</height>", "<height>abc</height>"},
        {"<height>1</height>", "<height>99999999999999999999</height>"},
        {"<entry>1</entry>", "<entry>zz</entry>"}}) {
    std::string corrupt = bytes;
    // Without this, a change in the field names would make replace throw at npos instead of saying
    // which field is missing. Only the first match is replaced, so it is node 1 that fails.
    ASSERT_NE(corrupt.find(field), std::string::npos) << field;
    corrupt.replace(corrupt.find(field), field.size(), lie);
    EXPECT_THAT(
        [&] { read_back<xml>(corrupt, [](auto& archive) { return S::load_versions(archive); }); },
        ::testing::ThrowsMessage<cereal::Exception>(::testing::HasSubstr("where node 1 of 3")))
        << lie;
  }
}

// Versions an add apart take little more room than the largest alone: each node is written once.
TEST(ArchivesOfVersions, WriteEachNodeOnce) {
  std::vector<S::tree> versions{S::of(random_ints(10'000, 3))};
  for (std::int64_t x = 0; x < 100; ++x)
    versions.push_back(S::add(100'000 + x, versions.back()));
  const auto size_of = [](const auto& write) { return written<binary>(write).size(); };
  // The newest version is measured both by save and alone in a versions archive; the second has
  // the same format as the full archive, so the difference is what the hundred older versions
  // cost.
  const std::size_t newest = size_of([&](auto& archive) { S::save(archive, versions.back()); });
  const std::size_t all = size_of([&](auto& archive) { S::save_versions(archive, versions); });
  const std::size_t one = size_of(
      [&](auto& archive) { S::save_versions(archive, std::vector<S::tree>{versions.back()}); });
  EXPECT_LT(all, 2 * newest) << "a hundred versions an add apart";
  // A hundred versions, 20 nodes for each, and 18 bytes a node: 8 for the element, 2 for height
  // and links, 8 for one child's index. That is 36000 bytes; an AVL tree of some ten thousand
  // elements has fewer than 20 levels.
  EXPECT_LT(all - one, 100 * 20 * (8 + 2 + 8)) << "more than a path of new nodes per version";
}

// One node of a versions archive: its height, how it reaches its children (0 none, 1 the last
// one not taken yet, 2 by index: the left's in the low bits, the right's above), and its element.
void node(raw& r, std::uint8_t height, std::uint8_t left_link, std::uint8_t right_link,
          std::int64_t element, size_type left = 0, size_type right = 0) {
  // Both links share one byte, two bits each: left 0 and right 1 give 4, left 2 and right 1 give
  // 6. An index is written only for a link of 2, and indices count nodes from 1.
  r(height, static_cast<std::uint8_t>(left_link | right_link << 2));
  if (left_link == 2) r(left);
  if (right_link == 2) r(right);
  r(element);
}

const auto load_set = [](auto& archive) { S::load(archive); };
const auto load_versions = [](auto& archive) { S::load_versions(archive); };

TEST(BadArchives, AreRefusedNamingWhatIsWrong) {
  using ::testing::HasSubstr;
  // Each row holds the bytes to read, the loader to give them to, and a part of the message
  // expected. Each archive is built by hand because saving a sound tree could not produce it.
  const struct {
    const char* name;
    std::string bytes;
    std::function<void(cereal::BinaryInputArchive&)> load;
    const char* says;
  } cases[] = {
      {"out of order", raw()(size_type{3}, std::int64_t{1}, std::int64_t{5}, std::int64_t{4}).str(),
       load_set, "element 3 of 3 is out of order"},
      {"repeated", raw()(size_type{2}, std::int64_t{5}, std::int64_t{5}).str(), load_set,
       "element 2 of 2 repeats the one before it"},
      {"a size the data does not hold", raw()(size_type{1} << 60, std::int64_t{1}).str(), load_set,
       "where element 2 of 1152921504606846976 should be"},
      {"no size at all", "", load_set, "where the size of the set or map should be"},
      {"a height its children do not give",
       [] {
         // A node with no children has height 1, so the 2 is the only lie; the one version and its
         // root, node 1, are in order.
         raw r;
         r(size_type{1});
         node(r, 2, 0, 0, 7);
         r(size_type{1}, size_type{1});
         return r.str();
       }(),
       load_versions, "node 1 of 1 has height 2 where its children give 1"},
      {"unbalanced",
       [] {
         // A chain to the right, 1 over 2 over 3, written from the bottom up. Each height is right
         // for its children and the elements are in order, so only the balance is wrong.
         raw r;
         r(size_type{3});
         node(r, 1, 0, 0, 3);
         node(r, 2, 0, 1, 2);
         node(r, 3, 0, 1, 1);
         r(size_type{1}, size_type{3});
         return r.str();
       }(),
       load_versions, "node 3 of 3 has children of heights 0 and 2, which are not balanced"},
      {"an element outside its place",
       [] {
         // Heights and balance are right; 9 is the left child of 5.
         raw r;
         r(size_type{2});
         node(r, 1, 0, 0, 9);
         node(r, 2, 1, 0, 5);
         r(size_type{1}, size_type{2});
         return r.str();
       }(),
       load_versions, "node 2 of 2 is not greater than every element of its left subtree"},
      {"a node referring to itself",
       [] {
         // Link 2 with index 1, written in node 1 itself. Children must come before their parents,
         // which rules out cycles.
         raw r;
         r(size_type{1});
         node(r, 2, 2, 0, 5, 1);
         r(size_type{1}, size_type{1});
         return r.str();
       }(),
       load_versions, "node 1 of 1 refers to node 1, not read before it"},
      {"a child that no node left",
       [] {
         // No versions or roots follow, as reading must stop at this node.
         raw r;
         r(size_type{1});
         node(r, 2, 1, 0, 5);
         return r.str();
       }(),
       load_versions, "node 1 of 1 takes a child that no node before it left"},
      {"links of no known kind",
       [] {
         // The link byte 3 gives the left child link 3, one past the known kinds 0 to 2, and the
         // right child none.
         raw r;
         r(size_type{1}, std::uint8_t{1}, std::uint8_t{3}, std::int64_t{5});
         return r.str();
       }(),
       load_versions, "node 1 of 1 has a"},
      {"a root among no nodes",
       [] {
         raw r;
         r(size_type{1});
         node(r, 1, 0, 0, 5);
         r(size_type{1}, size_type{2});
         return r.str();
       }(),
       load_versions, "the root of version 1 of 1, 2, is not among the 1 nodes"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(refusal(c.bytes, c.load), HasSubstr(c.says)) << c.name;
}

// Every archive cut short is refused, wherever it is cut, and leaves nothing behind.
TEST(BadArchives, CutShortAnywhereAreRefused) {
  const S::tree s = S::of(random_ints(40, 1));
  const std::vector<S::tree> versions{s, S::add(1000, s), S::remove(*S::min_elt(s), s)};
  const std::string one = written<binary>([&](auto& archive) { S::save(archive, s); });
  const std::string many =
      written<binary>([&](auto& archive) { S::save_versions(archive, versions); });
  // The cut stops one byte short of the whole, which would be accepted; a cut at 0 leaves an empty
  // archive.
  for (std::size_t cut = 0; cut < one.size(); ++cut)
    EXPECT_NE(refusal(one.substr(0, cut), load_set), "accepted") << "cut at " << cut;
  for (std::size_t cut = 0; cut < many.size(); ++cut)
    EXPECT_NE(refusal(many.substr(0, cut), load_versions), "accepted") << "cut at " << cut;
}

// Any byte of a versions archive changed: refused, or loaded into balanced, ordered trees.
TEST(BadArchives, CorruptVersionsGiveAnExceptionOrSoundTrees) {
  const S::tree s = S::of(random_ints(30, 2));
  const std::vector<S::tree> versions{s, S::add(500, s), S::remove(*S::max_elt(s), s)};
  const std::string bytes =
      written<binary>([&](auto& archive) { S::save_versions(archive, versions); });
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // Flips the lowest bit, the highest, or all eight, so the byte always differs: 0x02 becomes
    // 0x03, 0x82 or 0xfd.
    for (const int change : {1, 0x80, 0xff}) {
      std::string corrupt = bytes;
      corrupt[at] = static_cast<char>(corrupt[at] ^ change);
      const std::int64_t live = counted::in_use;
      // Loading may succeed, for instance when an element changes but stays in its place, and then
      // each tree must be sound. Only cereal::Exception is caught: any other type escapes and
      // fails the test.
      try {
        std::istringstream in(corrupt);
        cereal::BinaryInputArchive archive(in);
        for (const S::tree& v : S::load_versions(archive))
          ASSERT_EQ(test::violation<int_order>(v), "") << "byte " << at << " ^ " << change;
      } catch (const cereal::Exception&) {
      }
      // By now the stream, the archive and the loaded trees have ended, so the count must be back
      // where it was whether the load threw or not.
      ASSERT_EQ(counted::in_use, live) << "byte " << at << " ^ " << change;
    }
  }
}

}  // namespace
