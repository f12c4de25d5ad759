// Sets, compact sets and maps saved to and loaded from cereal archives (binary, portable binary,
// JSON, XML): one at a time as its elements in increasing order, or many versions at once with the
// nodes, and the compact sets' leaves, they share written once and shared again when loaded. The
// members of the modules that do it (save, load, archived, save_versions, load_versions) are
// declared with the modules and defined here, so that a program that never saves a set needs no
// cereal: one that does includes this header and links avlset::cereal.
//
// An archive is outside input. Loading checks everything it builds on, before it builds on it,
// and refuses with a cereal::Exception that names what is wrong: an element out of order or
// repeated, an archive that ends too soon, a node whose height, balance or elements do not fit its
// place, a reference to a node not yet read. No size read from an archive is allocated before the
// data it counts has been read: what is loaded grows as it is read.
#pragma once

#include <algorithm>
#include <cassert>
#include <cereal/cereal.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <avlset/augmented.hpp>
#include <avlset/compact.hpp>
#include <avlset/detail/avl_join.hpp>
#include <avlset/detail/node.hpp>
#include <avlset/map.hpp>
#include <avlset/ordering.hpp>
#include <avlset/tree.hpp>

namespace Tree {

// A map's binding, in an archive: its key, then its value.
template <class Archive, class K, class V>
void serialize(Archive& archive, binding<K, V>& b) {
  archive(cereal::make_nvp("key", b.key), cereal::make_nvp("value", b.value));
}

namespace detail {

[[noreturn]] inline void refuse(const std::string& what) {
  throw cereal::Exception("avlset: " + what);
}

// What every loader reads with, whatever its trees: where in an archive a read is, the read that
// names it when it fails, and the entries of one tree in increasing order, which every module
// saves alike so that a set saved by one loads as a set of another.
struct archive_reading {
  using size_type = cereal::size_type;

  // Where in an archive a read is: the what, or the i-th of count of them, in the place within
  // when there is one. Named only when a read fails, so that a load that succeeds builds no text.
  struct place {
    const char* what;
    size_type i = 0, count = 0;
    const place* within = nullptr;
    std::string named() const {
      std::string name = what;
      if (count != 0)
        name.append(" ").append(std::to_string(i + 1)).append(" of ").append(std::to_string(count));
      if (within != nullptr) name.append(" in ").append(within->named());
      return name;
    }
  };

  // Runs a read from the archive, naming where it was reading when the archive ends or holds
  // something else there. cereal's text archives read numbers with std::stoul and its kin, which
  // throw the standard library's exceptions rather than cereal's.
  template <class Read>
  static void read(const place& where, Read read_it) {
    try {
      read_it();
    } catch (const cereal::Exception& e) {
      misread(where, e);
    } catch (const std::invalid_argument& e) {
      misread(where, e);
    } catch (const std::out_of_range& e) {
      misread(where, e);
    }
  }
  [[noreturn]] static void misread(const place& where, const std::exception& e) {
    refuse("the archive ends, or holds something else, where " + where.named() + " should be (" +
           e.what() + ")");
  }

  // Refuses the entry here unless it comes after the one before it.
  template <ordering Ord, class Contents>
  static void check_follows(const typename Contents::entry& before,
                            const typename Contents::entry& e, const place& here) {
    const int c = sign_of(Ord::compare(Contents::key_of(before), Contents::key_of(e)));
    if (c == 0) refuse(here.named() + " repeats the one before it");
    if (c > 0) refuse(here.named() + " is out of order");
  }

  // ---- one tree: its size, then its entries in increasing order

  template <class Archive, class Entries>
  static void save_ordered(Archive& archive, std::size_t count, const Entries& entries) {
    archive(cereal::make_size_tag(static_cast<size_type>(count)));
    for (const auto& e : entries)
      archive(e);
  }

  // Reads the size the archive gives, then as many entries, each checked against the one before
  // it as it comes, into a vector that grows as they are read.
  template <ordering Ord, class Contents, class Archive>
  static std::vector<typename Contents::entry> read_ordered(Archive& archive) {
    using entry = typename Contents::entry;
    size_type count = 0;
    read(place{"the size of the set or map"}, [&] { archive(cereal::make_size_tag(count)); });
    std::vector<entry> entries;
    for (size_type i = 0; i < count; ++i) {
      const place here{Contents::named, i, count};  // an element, or a map's key
      entry e{};
      read(here, [&] { archive(e); });
      if (!entries.empty()) check_follows<Ord, Contents>(entries.back(), e, here);
      entries.push_back(std::move(e));
    }
    return entries;
  }

  // A sequence, saved as its size, then its items.
  template <class Item>
  struct saved_sequence {
    const std::vector<Item>& items;
    template <class Archive>
    void save(Archive& archive) const {
      save_ordered(archive, items.size(), items);
    }
  };

  // ---- what the archives of versions of every module are written and read with

  // How a block of an archive of versions reaches a child: not at all; the block written last of
  // those not yet taken as a child, as in a postfix expression; or by its index, counted from 1.
  enum link : std::uint8_t { none = 0, stacked = 1, indexed = 2 };
  static constexpr std::uint8_t link_bits = 2, link_mask = 3;

  // Which of the blocks read so far a link reaches, as they are read; kind names them in a
  // refusal ("node", "block").
  class child_links {
   public:
    explicit child_links(const char* kind) noexcept : kind_(kind) {}

    // The block just read, by its index, which no parent has taken yet.
    void add(size_type index) { untaken_.push_back(index); }

    // The index of the block that a link reaches, of the `read` read so far, or 0 for none.
    size_type reached(link how, size_type index, size_type read, const place& where) {
      switch (how) {
        case none:
          return 0;
        case stacked:
          if (untaken_.empty())
            refuse(where.named() + " takes a child that no " + kind_ + " before it left");
          index = untaken_.back();
          untaken_.pop_back();
          return index;
        case indexed:
          if (index == 0 || index > read)
            refuse(where.named() + " refers to " + kind_ + " " + std::to_string(index) +
                   ", not read before it");
          return index;
      }
      refuse(where.named() + " has a link of no known kind");
    }

   private:
    const char* kind_;
    std::vector<size_type> untaken_;  // the blocks no parent has taken, in order
  };

  // The versions' roots, read after their blocks: each as a Root, the tree blocks.at gives of it.
  template <class Tree, class Root, class Blocks>
  struct root_reader {
    const Blocks& blocks;
    std::vector<Tree>& versions;
    template <class Archive>
    void load(Archive& archive) {
      size_type count = 0;
      read(place{"the number of versions"}, [&] { archive(cereal::make_size_tag(count)); });
      for (size_type i = 0; i < count; ++i) {
        const place here{"version", i, count};
        Root root{};
        read(here, [&] { archive(root); });
        versions.push_back(blocks.at(root, here));
      }
    }
  };
};

// The saving and loading of the trees of a module whose nodes hold what Contents says, ordered by
// Ord.
template <ordering Ord, memory_policy Memory, class Contents, class Summary>
struct archiving : archive_reading {
  using entry = typename Contents::entry;
  using tree = detail::tree<entry, Memory, Summary>;

  template <class Archive>
  static void save_entries(Archive& archive, const tree& t) {
    save_ordered(archive, node_count(t), t);
  }

  // The entries, in order, then the balanced tree of them in O(n).
  template <class Archive>
  static tree load_entries(Archive& archive) {
    std::vector<entry> entries = read_ordered<Ord, Contents>(archive);
    return build_balanced<entry, Memory, Summary>(entries.begin(), entries.end());
  }

  // ---- versions: their nodes, each once, children before parents; then the versions' roots
  //
  // Each node is written as its height, how it reaches its two children, the indices of those it
  // reaches by index, and its entry. A child is empty; or the node written last of those not yet
  // taken as a child, as in a postfix expression, which is how a node written just for this
  // parent is reached; or a node written before, by its index, counted from 1, which is how a
  // node shared with an earlier version is reached. A node of a version's own costs its entry and
  // two bytes.

  struct written_node {
    const typename tree::node_type* node;
    std::uint8_t links;     // the left child's link, then the right child's, link_bits each
    size_type left, right;  // where the link is indexed

    template <class Archive>
    void save(Archive& archive) const {
      const auto height = static_cast<std::uint8_t>(node->height);
      archive(cereal::make_nvp("height", height), cereal::make_nvp("links", links));
      if ((links & link_mask) == indexed) archive(cereal::make_nvp("left", left));
      if ((links >> link_bits) == indexed) archive(cereal::make_nvp("right", right));
      archive(cereal::make_nvp("entry", node->value));
    }
  };

  // A node as the archive gives it, before any check.
  struct node_as_read {
    std::uint8_t height = 0, links = 0;
    size_type left = 0, right = 0;
    entry value{};

    template <class Archive>
    void load(Archive& archive) {
      archive(cereal::make_nvp("height", height), cereal::make_nvp("links", links));
      if ((links & link_mask) == indexed) archive(cereal::make_nvp("left", left));
      if ((links >> link_bits) == indexed) archive(cereal::make_nvp("right", right));
      archive(cereal::make_nvp("entry", value));
    }
  };

  // The nodes of versions, each once, in the order written.
  class node_list {
   public:
    // Holds every version while it writes their nodes, so that a range whose versions are made as
    // it is read, and dropped after, keeps them till they are written.
    template <class Versions>
    explicit node_list(Versions& versions) {
      for (tree version : versions) {
        roots_.push_back(reference_to(version).second);
        held_.push_back(std::move(version));
      }
    }

    template <class Archive>
    void save(Archive& archive) const {
      save_ordered(archive, written_.size(), written_);
    }
    const std::vector<size_type>& roots() const noexcept { return roots_; }

   private:
    // Writes t's nodes not written yet, children first, and gives how a parent reaches t, and
    // t's index (0 for the empty tree). Recursion depth: t's height.
    std::pair<link, size_type> reference_to(const tree& t) {
      if (!t) return {none, 0};
      if (const auto at = index_.find(&*t); at != index_.end()) return {indexed, at->second};
      const auto [left_link, left] = reference_to(t->left);
      const auto [right_link, right] = reference_to(t->right);
      written_.push_back(
          {&*t, static_cast<std::uint8_t>(left_link | right_link << link_bits), left, right});
      const size_type index = written_.size();
      index_.emplace(&*t, index);
      return {stacked, index};
    }

    std::vector<written_node> written_;
    std::unordered_map<const void*, size_type> index_;
    std::vector<size_type> roots_;
    std::vector<tree> held_;
  };

  template <class Archive, class Versions>
  static void save_versions(Archive& archive, Versions&& versions) {
    const node_list nodes(versions);
    archive(cereal::make_nvp("nodes", nodes),
            cereal::make_nvp("versions", saved_sequence<size_type>{nodes.roots()}));
  }

  // The nodes read so far, each checked before it is built on: its children read before it, its
  // stored height theirs plus one, their heights at most one apart, its entry between their
  // entries. Built as they are read, so that a node shared by several parents is built once.
  class node_reader {
   public:
    template <class Archive>
    void load(Archive& archive) {
      size_type count = 0;
      read(place{"the number of nodes"}, [&] { archive(cereal::make_size_tag(count)); });
      for (size_type i = 0; i < count; ++i)
        read_node(archive, i, count);
    }

    // The tree at a version's root index, 0 for the empty one.
    tree at(size_type index, const place& version) const {
      if (index > nodes_.size()) {
        refuse("the root of " + version.named() + ", " + std::to_string(index) +
               ", is not among the " + std::to_string(nodes_.size()) + " nodes");
      }
      return index == 0 ? tree() : nodes_[index - 1].t;
    }

   private:
    struct read_node_t {
      tree t;
      const entry* least;  // of its subtree
      const entry* greatest;
    };

    template <class Archive>
    void read_node(Archive& archive, size_type i, size_type count) {
      const place where{"node", i, count};
      node_as_read n;
      read(where, [&] { archive(n); });
      if (n.links >> (2 * link_bits) != 0) refuse(where.named() + " has links of no known kind");
      // Right first: it was written last, so it is the last one not taken yet.
      const read_node_t* right = child(static_cast<link>(n.links >> link_bits), n.right, where);
      const read_node_t* left = child(static_cast<link>(n.links & link_mask), n.left, where);
      const int hl = left != nullptr ? left->t->height : 0;
      const int hr = right != nullptr ? right->t->height : 0;
      if (n.height != 1 + std::max(hl, hr)) {
        refuse(where.named() + " has height " + std::to_string(n.height) +
               " where its children give " + std::to_string(1 + std::max(hl, hr)));
      }
      if (hl - hr > 1 || hr - hl > 1) {
        refuse(where.named() + " has children of heights " + std::to_string(hl) + " and " +
               std::to_string(hr) + ", which are not balanced");
      }
      const auto& key = Contents::key_of(n.value);
      if (left != nullptr && sign_of(Ord::compare(Contents::key_of(*left->greatest), key)) >= 0)
        refuse(where.named() + " is not greater than every element of its left subtree");
      if (right != nullptr && sign_of(Ord::compare(key, Contents::key_of(*right->least))) >= 0)
        refuse(where.named() + " is not less than every element of its right subtree");
      tree built = node_of_height(n.height, left != nullptr ? left->t : tree(), n.value,
                                  right != nullptr ? right->t : tree());
      const entry* own = &built->value;
      nodes_.push_back({std::move(built), left != nullptr ? left->least : own,
                        right != nullptr ? right->greatest : own});
      links_.add(nodes_.size());
    }

    const read_node_t* child(link how, size_type index, const place& where) {
      const size_type at = links_.reached(how, index, nodes_.size(), where);
      return at == 0 ? nullptr : &nodes_[at - 1];
    }

    std::vector<read_node_t> nodes_;
    child_links links_{"node"};
  };

  template <class Archive>
  static std::vector<tree> load_versions(Archive& archive) {
    node_reader nodes;
    std::vector<tree> versions;
    root_reader<tree, size_type, node_reader> roots{nodes, versions};
    archive(cereal::make_nvp("nodes", nodes), cereal::make_nvp("versions", roots));
    return versions;
  }
};

// What archive(...) saves or loads: a reference to a set or map, saved as its entries in
// increasing order; loaded into it only where it is not const.
template <class Archiving, class Handle>
struct archived_tree {
  Handle& handle;
  template <class Archive>
  void save(Archive& archive) const {
    Archiving::save_entries(archive, handle);
  }
  template <class Archive>
  requires(!std::is_const_v<Handle>) void load(Archive& archive) {
    handle = Archiving::load_entries(archive);
  }
};

template <ordering Ord, memory_policy Memory, class Summary>
using set_archiving = archiving<Ord, Memory, element_is_key<Ord>, Summary>;
template <ordering Ord, class V, memory_policy Memory, class Summary>
using map_archiving = archiving<Ord, Memory, key_bound_to<Ord, V>, Summary>;

// The saving and loading of the compact sets (compact.hpp). One set is saved as Make's are, so
// that either module loads what the other saved; versions are saved as the blocks they share.
template <ordering Ord, memory_policy Memory, std::size_t Capacity>
struct compact_archiving : archive_reading {
  using contents = element_is_key<Ord>;
  using entry = typename Ord::element;
  using tree = compact_tree<entry, Memory, Capacity>;
  using block_link = typename tree::link;
  using node_type = typename tree::node_type;
  using leaf_type = typename tree::leaf_type;

  template <class Archive>
  static void save_entries(Archive& archive, const tree& t) {
    save_ordered(archive, t.size(), t);
  }

  // The elements, in order, then full leaves of them under a balanced top, as of_sorted builds:
  // O(n).
  template <class Archive>
  static tree load_entries(Archive& archive) {
    const std::vector<entry> entries = read_ordered<Ord, contents>(archive);
    return compact_balance<tree>::build(entries.begin(), entries.size(), std::identity{});
  }

  // ---- versions: their blocks, each once, children before parents; then the versions' roots
  //
  // A block is written as its links: for a node, how it reaches its two children, as Make's nodes
  // do (the left's in the low two bits, the right's above, each stacked or indexed, never none);
  // for a leaf, which has no children, 0. A leaf then holds its elements, 1 to Capacity of them in
  // increasing order, as a sequence. A node holds the heights it keeps for its left and right
  // children, the indices of those it reaches by index, and its element. A leaf's height is not its
  // own but the one its node or version keeps for it: one leaf may hang at several heights. Each
  // version is then its root's index (0 for the empty set) and the height it keeps for its root.
  // Nothing else is written: a node's height and size follow from its children, a leaf's size
  // class from its size. A node of a version's own costs its element and three bytes; a leaf, its
  // elements, a byte and the sequence's size.

  // A leaf's elements, as a sequence.
  struct leaf_elements {
    const leaf_type* leaf;
    template <class Archive>
    void save(Archive& archive) const {
      save_ordered(archive, leaf->size, std::span<const entry>(leaf->elements(), leaf->size));
    }
  };

  struct written_block {
    const node_type* node;  // or, for a leaf, null
    const leaf_type* leaf;
    std::uint8_t links;     // a node's left link, then its right one, link_bits each; 0 for a leaf
    size_type left, right;  // where the link is indexed

    template <class Archive>
    void save(Archive& archive) const {
      archive(cereal::make_nvp("links", links));
      if (leaf != nullptr) {
        archive(cereal::make_nvp("elements", leaf_elements{leaf}));
        return;
      }
      archive(cereal::make_nvp("left_height", node->left_height),
              cereal::make_nvp("right_height", node->right_height));
      if ((links & link_mask) == indexed) archive(cereal::make_nvp("left", left));
      if ((links >> link_bits) == indexed) archive(cereal::make_nvp("right", right));
      archive(cereal::make_nvp("element", node->value));
    }
  };

  // A version: the index of its root, and the height it keeps for it.
  struct version_root {
    size_type root = 0;
    std::uint8_t height = 0;
    template <class Archive>
    void serialize(Archive& archive) {
      archive(cereal::make_nvp("root", root), cereal::make_nvp("height", height));
    }
  };

  // The blocks of versions, each once, in the order written.
  class block_list {
   public:
    // Holds every version while it writes their blocks, as Make's node_list does.
    template <class Versions>
    explicit block_list(Versions& versions) {
      for (tree version : versions) {
        // The modules hand out no part of a leaf, and no empty set that keeps one.
        assert(!version || version.is_node() || version.is_whole_leaf());
        const size_type root = version ? reference_to(version.root_link()).second : 0;
        roots_.push_back({root, static_cast<std::uint8_t>(version ? version.height() : 0)});
        held_.push_back(std::move(version));
      }
    }

    template <class Archive>
    void save(Archive& archive) const {
      save_ordered(archive, written_.size(), written_);
    }
    const std::vector<version_root>& roots() const noexcept { return roots_; }

   private:
    // Writes the blocks l reaches not written yet, children first, and gives how a parent reaches
    // l, and l's index. Recursion depth: the height of the top.
    std::pair<link, size_type> reference_to(const block_link& l) {
      if (const auto at = index_.find(l.address()); at != index_.end())
        return {indexed, at->second};
      if (l.is_leaf()) {
        written_.push_back({nullptr, l.as_leaf(), 0, 0, 0});
      } else {
        const node_type& n = *l.as_node();
        const auto [left_link, left] = reference_to(n.left);
        const auto [right_link, right] = reference_to(n.right);
        written_.push_back({&n, nullptr,
                            static_cast<std::uint8_t>(left_link | right_link << link_bits), left,
                            right});
      }
      const size_type index = written_.size();
      index_.emplace(l.address(), index);
      return {stacked, index};
    }

    std::vector<written_block> written_;
    std::unordered_map<const void*, size_type> index_;
    std::vector<version_root> roots_;
    std::vector<tree> held_;
  };

  template <class Archive, class Versions>
  static void save_versions(Archive& archive, Versions&& versions) {
    const block_list blocks(versions);
    archive(cereal::make_nvp("blocks", blocks),
            cereal::make_nvp("versions", saved_sequence<version_root>{blocks.roots()}));
  }

  // A leaf's elements as the archive gives them, into a buffer that the reader keeps from one
  // leaf to the next: read only when their number is one a leaf may hold, which is checked once
  // the block is read, so that a size no leaf holds reads nothing.
  struct leaf_as_read {
    std::vector<entry>& elements;
    size_type size = 0;

    template <class Archive>
    void load(Archive& archive) {
      archive(cereal::make_size_tag(size));
      elements.clear();
      if (size == 0 || size > Capacity) return;
      for (size_type i = 0; i < size; ++i) {
        elements.emplace_back();
        archive(elements.back());
      }
    }
  };

  // A block as the archive gives it, before any check.
  struct block_as_read {
    explicit block_as_read(std::vector<entry>& elements) : leaf{elements} {}

    std::uint8_t links = 0, left_height = 0, right_height = 0;
    size_type left = 0, right = 0;
    entry value{};
    leaf_as_read leaf;

    template <class Archive>
    void load(Archive& archive) {
      archive(cereal::make_nvp("links", links));
      if (links == 0) {
        archive(cereal::make_nvp("elements", leaf));
        return;
      }
      archive(cereal::make_nvp("left_height", left_height),
              cereal::make_nvp("right_height", right_height));
      if ((links & link_mask) == indexed) archive(cereal::make_nvp("left", left));
      if ((links >> link_bits) == indexed) archive(cereal::make_nvp("right", right));
      archive(cereal::make_nvp("element", value));
    }
  };

  // The blocks read so far, each checked before it is built on. A leaf: 1 to Capacity elements,
  // strictly increasing. A node: both children read before it, each standing at the height the
  // node keeps for it (a node's own height, or one at which an AVL tree holds a leaf's elements),
  // those heights at most one apart, more than Capacity elements in all, and its element between
  // its children's. Built as they are read, so that a block shared by several parents is built
  // once.
  class block_reader {
   public:
    template <class Archive>
    void load(Archive& archive) {
      size_type count = 0;
      read(place{"the number of blocks"}, [&] { archive(cereal::make_size_tag(count)); });
      for (size_type i = 0; i < count; ++i)
        read_block(archive, i, count);
    }

    // The tree at a version's root index, 0 for the empty one, at the height it keeps for it.
    tree at(const version_root& root, const place& version) const {
      if (root.root > blocks_.size()) {
        refuse("the root of " + version.named() + ", " + std::to_string(root.root) +
               ", is not among the " + std::to_string(blocks_.size()) + " blocks");
      }
      if (root.root == 0) {
        if (root.height != 0)
          refuse(version.named() + " keeps height " + std::to_string(root.height) +
                 " for the empty set");
        return tree();
      }
      const read_block_t& b = blocks_[root.root - 1];
      if (!stands_at(b, root.height))
        refuse(version.named() + " keeps height " + std::to_string(root.height) +
               " for its root, " + misfit(b, root.height));
      return tree::of_link(b.block, root.height);
    }

   private:
    struct read_block_t {
      block_link block;
      std::size_t size;  // of its subtree
      const entry* least;
      const entry* greatest;
    };

    // Whether b may hang at height h: a node at its own, a leaf where an AVL tree holds its
    // elements. What it is, told when it may not.
    static bool stands_at(const read_block_t& b, int h) {
      return b.block.is_leaf() ? fits_height(b.size, h) : b.block.as_node()->height == h;
    }
    static std::string misfit(const read_block_t& b, int h) {
      if (!b.block.is_leaf())
        return "a node of height " + std::to_string(b.block.as_node()->height);
      return "a leaf of " + std::to_string(b.size) + " elements, which no AVL tree of height " +
             std::to_string(h) + " holds";
    }

    template <class Archive>
    void read_block(Archive& archive, size_type i, size_type count) {
      const place where{"block", i, count};
      block_as_read b(elements_);
      read(where, [&] { archive(b); });
      if (b.links == 0) {
        read_leaf(b.leaf.size, where);
        return;
      }
      if (b.links >> (2 * link_bits) != 0) refuse(where.named() + " has links of no known kind");
      // Right first: it was written last, so it is the last one not taken yet.
      const read_block_t& right = child(static_cast<link>(b.links >> link_bits), b.right, where);
      const read_block_t& left = child(static_cast<link>(b.links & link_mask), b.left, where);
      const int hl = b.left_height, hr = b.right_height;
      if (!stands_at(left, hl))
        refuse(where.named() + " keeps height " + std::to_string(hl) + " for its left child, " +
               misfit(left, hl));
      if (!stands_at(right, hr))
        refuse(where.named() + " keeps height " + std::to_string(hr) + " for its right child, " +
               misfit(right, hr));
      if (hl - hr > 1 || hr - hl > 1) {
        refuse(where.named() + " has children of heights " + std::to_string(hl) + " and " +
               std::to_string(hr) + ", which are not balanced");
      }
      const std::size_t size = left.size + 1 + right.size;
      if (size <= Capacity) {
        refuse(where.named() + " is a node of " + std::to_string(size) +
               " elements, which a leaf holds: a node holds more than " + std::to_string(Capacity));
      }
      if (sign_of(Ord::compare(*left.greatest, b.value)) >= 0)
        refuse(where.named() + " is not greater than every element of its left subtree");
      if (sign_of(Ord::compare(b.value, *right.least)) >= 0)
        refuse(where.named() + " is not less than every element of its right subtree");
      block_link built = node_type::make(hl, left.block, b.value, hr, right.block, size);
      blocks_.push_back({std::move(built), size, left.least, right.greatest});
      links_.add(blocks_.size());
    }

    // The leaf of the elements just read, n of them as the archive said.
    void read_leaf(size_type n, const place& where) {
      if (n == 0 || n > Capacity) {
        refuse(where.named() + " is a leaf of " + std::to_string(n) +
               " elements, where a leaf holds 1 to " + std::to_string(Capacity));
      }
      for (size_type k = 1; k < n; ++k)
        check_follows<Ord, contents>(elements_[k - 1], elements_[k],
                                     place{"element", k, n, &where});
      block_link leaf = make_leaf<entry, Memory, Capacity>(n, [&](const auto& put) {
        for (entry& x : elements_)
          put(std::move(x));
      });
      const entry* first = leaf.as_leaf()->elements();
      blocks_.push_back({std::move(leaf), n, first, first + (n - 1)});
      links_.add(blocks_.size());
    }

    const read_block_t& child(link how, size_type index, const place& where) {
      if (how == none) refuse(where.named() + " is a node with an empty child");
      return blocks_[links_.reached(how, index, blocks_.size(), where) - 1];
    }

    std::vector<read_block_t> blocks_;
    child_links links_{"block"};
    std::vector<entry> elements_;  // the last leaf's, as read
  };

  template <class Archive>
  static std::vector<tree> load_versions(Archive& archive) {
    block_reader blocks;
    std::vector<tree> versions;
    root_reader<tree, version_root, block_reader> roots{blocks, versions};
    archive(cereal::make_nvp("blocks", blocks), cereal::make_nvp("versions", roots));
    return versions;
  }
};

// ---- the members of the set and map modules

template <ordering Ord, memory_policy Memory, class Summary>
template <class Archive>
void set_members<Ord, Memory, Summary>::save(Archive& archive, const tree& s) {
  archive(cereal::make_nvp("set", archived(s)));
}
template <ordering Ord, memory_policy Memory, class Summary>
template <class Archive>
auto set_members<Ord, Memory, Summary>::load(Archive& archive) -> tree {
  tree s;
  archive(cereal::make_nvp("set", archived(s)));
  return s;
}
template <ordering Ord, memory_policy Memory, class Summary>
auto set_members<Ord, Memory, Summary>::archived(const tree& s)
    -> archived_tree<archiving<Ord, Memory, contents, Summary>, const tree> {
  return {s};
}
template <ordering Ord, memory_policy Memory, class Summary>
auto set_members<Ord, Memory, Summary>::archived(tree& s)
    -> archived_tree<archiving<Ord, Memory, contents, Summary>, tree> {
  return {s};
}
template <ordering Ord, memory_policy Memory, class Summary>
template <class Archive, std::ranges::input_range Versions>
void set_members<Ord, Memory, Summary>::save_versions(Archive& archive, Versions&& versions) {
  set_archiving<Ord, Memory, Summary>::save_versions(archive, std::forward<Versions>(versions));
}
template <ordering Ord, memory_policy Memory, class Summary>
template <class Archive>
auto set_members<Ord, Memory, Summary>::load_versions(Archive& archive) -> std::vector<tree> {
  return set_archiving<Ord, Memory, Summary>::load_versions(archive);
}

template <ordering Ord, std::copy_constructible V, memory_policy Memory, class Summary>
template <class Archive>
void map_members<Ord, V, Memory, Summary>::save(Archive& archive, const map& m) {
  archive(cereal::make_nvp("map", archived(m)));
}
template <ordering Ord, std::copy_constructible V, memory_policy Memory, class Summary>
template <class Archive>
auto map_members<Ord, V, Memory, Summary>::load(Archive& archive) -> map {
  map m;
  archive(cereal::make_nvp("map", archived(m)));
  return m;
}
template <ordering Ord, std::copy_constructible V, memory_policy Memory, class Summary>
auto map_members<Ord, V, Memory, Summary>::archived(const map& m)
    -> archived_tree<archiving<Ord, Memory, contents, Summary>, const map> {
  return {m};
}
template <ordering Ord, std::copy_constructible V, memory_policy Memory, class Summary>
auto map_members<Ord, V, Memory, Summary>::archived(map& m)
    -> archived_tree<archiving<Ord, Memory, contents, Summary>, map> {
  return {m};
}
template <ordering Ord, std::copy_constructible V, memory_policy Memory, class Summary>
template <class Archive, std::ranges::input_range Versions>
void map_members<Ord, V, Memory, Summary>::save_versions(Archive& archive, Versions&& versions) {
  map_archiving<Ord, V, Memory, Summary>::save_versions(archive, std::forward<Versions>(versions));
}
template <ordering Ord, std::copy_constructible V, memory_policy Memory, class Summary>
template <class Archive>
auto map_members<Ord, V, Memory, Summary>::load_versions(Archive& archive) -> std::vector<map> {
  return map_archiving<Ord, V, Memory, Summary>::load_versions(archive);
}

// ---- the members of the compact sets

template <ordering Ord, memory_policy Memory, std::size_t Capacity>
auto compact_members<Ord, Memory, Capacity>::archived(const tree& s)
    -> archived_tree<compact_archiving<Ord, Memory, Capacity>, const tree> {
  return {s};
}
template <ordering Ord, memory_policy Memory, std::size_t Capacity>
auto compact_members<Ord, Memory, Capacity>::archived(tree& s)
    -> archived_tree<compact_archiving<Ord, Memory, Capacity>, tree> {
  return {s};
}
template <ordering Ord, memory_policy Memory, std::size_t Capacity>
template <class Archive>
void compact_members<Ord, Memory, Capacity>::save(Archive& archive, const tree& s) {
  archive(cereal::make_nvp("set", archived(s)));
}
template <ordering Ord, memory_policy Memory, std::size_t Capacity>
template <class Archive>
auto compact_members<Ord, Memory, Capacity>::load(Archive& archive) -> tree {
  tree s;
  archive(cereal::make_nvp("set", archived(s)));
  return s;
}
template <ordering Ord, memory_policy Memory, std::size_t Capacity>
template <class Archive, std::ranges::input_range Versions>
void compact_members<Ord, Memory, Capacity>::save_versions(Archive& archive, Versions&& versions) {
  compact_archiving<Ord, Memory, Capacity>::save_versions(archive,
                                                          std::forward<Versions>(versions));
}
template <ordering Ord, memory_policy Memory, std::size_t Capacity>
template <class Archive>
auto compact_members<Ord, Memory, Capacity>::load_versions(Archive& archive) -> std::vector<tree> {
  return compact_archiving<Ord, Memory, Capacity>::load_versions(archive);
}

}  // namespace detail
}  // namespace Tree
