// What the tests of archives write and read with: the kinds of archive, a save into bytes and a
// load back, an archive written field by field, the refusal an archive meets, and a range of
// versions made as it is read.
#pragma once

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/archives/json.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/archives/xml.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <sstream>
#include <string>

#include <avlset/cereal.hpp>

#include "test_support.hpp"

namespace test {

// The archives, by the writer and reader of each kind; the text ones write when they end.
template <class Out, class In>
struct archive_kind {
  using out = Out;
  using in = In;
};
using binary = archive_kind<cereal::BinaryOutputArchive, cereal::BinaryInputArchive>;
using archive_kinds = ::testing::Types<
    binary, archive_kind<cereal::PortableBinaryOutputArchive, cereal::PortableBinaryInputArchive>,
    archive_kind<cereal::JSONOutputArchive, cereal::JSONInputArchive>,
    archive_kind<cereal::XMLOutputArchive, cereal::XMLInputArchive>>;

template <class Kind, class Write>
std::string written(Write write) {
  std::ostringstream bytes;
  {
    typename Kind::out archive(bytes);
    write(archive);
  }
  return bytes.str();
}
template <class Kind, class Read>
auto read_back(const std::string& bytes, Read read) {
  std::istringstream in(bytes);
  typename Kind::in archive(in);
  return read(archive);
}

// What a binary archive holds, written field by field, for archives no save would write.
using size_type = cereal::size_type;
struct raw {
  std::ostringstream bytes;
  cereal::BinaryOutputArchive archive{bytes};
  template <class... T>
  raw& operator()(const T&... values) {
    archive(values...);
    return *this;
  }
  std::string str() const { return bytes.str(); }
};

// What load says of a binary archive: "accepted", or the refusal's text; a refused archive must
// leave no block of Memory behind.
template <class Load, class Memory = counted<Tree::sharable_memory>>
std::string refusal(const std::string& bytes, Load load) {
  const std::int64_t live = Memory::in_use;
  std::string what = "accepted";
  try {
    std::istringstream in(bytes);
    cereal::BinaryInputArchive archive(in);
    load(archive);
  } catch (const cereal::Exception& e) {
    what = e.what();
  }
  EXPECT_EQ(Memory::in_use, live) << "blocks left behind by a refused archive";
  return what;
}

// Versions that a range makes as it is read, and drops after, which save_versions must hold till
// they are written: each one, base with 10'000 + i, its iterator builds when read, held by nothing
// else. A range written by hand, for clang 14 cannot build std::views::transform over libstdc++'s
// ranges.
template <class M>
struct versions_made_when_read {
  const typename M::tree* base;
  struct iterator {
    using value_type = typename M::tree;
    using difference_type = std::ptrdiff_t;
    const typename M::tree* base;
    int i;
    typename M::tree operator*() const { return M::add(10'000 + i, *base); }
    iterator& operator++() {
      ++i;
      return *this;
    }
    void operator++(int) { ++i; }
    bool operator==(const iterator& other) const { return i == other.i; }
  };
  iterator begin() const { return {base, 0}; }
  iterator end() const { return {base, 10}; }
};

}  // namespace test
