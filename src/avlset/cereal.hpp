// Sets and maps saved to and loaded from cereal archives (binary, portable binary, JSON, XML):
// one at a time as its elements in increasing order, or many versions at once with the nodes
// they share written once and shared again when loaded. The members of the modules that do it
// (save, load, archived, save_versions, load_versions) are declared with the modules and defined
// here, so that a program that never saves a set needs no cereal: one that does includes this
// header and links avlset::cereal.
//
// An archive is outside input. Loading checks everything it builds on, before it builds on it,
// and refuses with a cereal::Exception that names what is wrong: an element out of order or
// repeated, an archive that ends too soon, a node whose height, balance or elements do not fit its
// place, a reference to a node not yet read. No size read from an archive is allocated before the
// data it counts has been read: what is loaded grows as it is read.
#pragma once

#include <algorithm>
#include <cereal/cereal.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <ranges>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <avlset/augmented.hpp>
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

// The saving and loading of the trees of a module whose nodes hold what Contents says, ordered by
// Ord.
template <ordering Ord, memory_policy Memory, class Contents, class Summary>
struct archiving {
  using entry = typename Contents::entry;
  using tree = detail::tree<entry, Memory, Summary>;
  using size_type = cereal::size_type;

  // Where in an archive a read is: the what, or the i-th of count of them. Named only when a
  // read fails, so that a load that succeeds builds no text.
  struct place {
    const char* what;
    size_type i = 0, count = 0;
    std::string named() const {
      if (count == 0) return what;
      return std::string(what) + " " + std::to_string(i + 1) + " of " + std::to_string(count);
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

  // ---- one tree: its size, then its entries in increasing order

  template <class Archive>
  static void save_entries(Archive& archive, const tree& t) {
    archive(cereal::make_size_tag(static_cast<size_type>(node_count(t))));
    for (const entry& e : t)
      archive(e);
  }

  // Reads the size the archive gives, then as many entries, each checked against the one before
  // it as it comes, then builds the balanced tree of them in O(n).
  template <class Archive>
  static tree load_entries(Archive& archive) {
    size_type count = 0;
    read(place{"the size of the set or map"}, [&] { archive(cereal::make_size_tag(count)); });
    std::vector<entry> entries;
    for (size_type i = 0; i < count; ++i) {
      const place here{Contents::named, i, count};  // an element, or a map's key
      entry e{};
      read(here, [&] { archive(e); });
      if (!entries.empty()) {
        const int c = sign_of(Ord::compare(Contents::key_of(entries.back()), Contents::key_of(e)));
        if (c == 0) refuse(here.named() + " repeats the one before it");
        if (c > 0) refuse(here.named() + " is out of order");
      }
      entries.push_back(std::move(e));
    }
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

  enum link : std::uint8_t { none = 0, stacked = 1, indexed = 2 };
  static constexpr std::uint8_t link_bits = 2, link_mask = 3;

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
      archive(cereal::make_size_tag(static_cast<size_type>(written_.size())));
      for (const written_node& w : written_)
        archive(w);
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

  struct root_list {
    const std::vector<size_type>& roots;
    template <class Archive>
    void save(Archive& archive) const {
      archive(cereal::make_size_tag(static_cast<size_type>(roots.size())));
      for (const size_type root : roots)
        archive(root);
    }
  };

  template <class Archive, class Versions>
  static void save_versions(Archive& archive, Versions&& versions) {
    const node_list nodes(versions);
    archive(cereal::make_nvp("nodes", nodes),
            cereal::make_nvp("versions", root_list{nodes.roots()}));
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
      untaken_.push_back(nodes_.size());
    }

    const read_node_t* child(link how, size_type index, const place& where) {
      switch (how) {
        case none:
          return nullptr;
        case stacked:
          if (untaken_.empty())
            refuse(where.named() + " takes a child that no node before it left");
          index = untaken_.back();
          untaken_.pop_back();
          return &nodes_[index - 1];
        case indexed:
          if (index == 0 || index > nodes_.size())
            refuse(where.named() + " refers to node " + std::to_string(index) +
                   ", not read before it");
          return &nodes_[index - 1];
      }
      refuse(where.named() + " has a link of no known kind");
    }

    std::vector<read_node_t> nodes_;
    std::vector<size_type> untaken_;  // indices of the nodes no parent has taken, in order
  };

  struct root_reader {
    const node_reader& nodes;
    std::vector<tree>& versions;
    template <class Archive>
    void load(Archive& archive) {
      size_type count = 0;
      read(place{"the number of versions"}, [&] { archive(cereal::make_size_tag(count)); });
      for (size_type i = 0; i < count; ++i) {
        const place here{"version", i, count};
        size_type root = 0;
        read(here, [&] { archive(root); });
        versions.push_back(nodes.at(root, here));
      }
    }
  };

  template <class Archive>
  static std::vector<tree> load_versions(Archive& archive) {
    node_reader nodes;
    std::vector<tree> versions;
    root_reader roots{nodes, versions};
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

}  // namespace detail
}  // namespace Tree
