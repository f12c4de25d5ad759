// Where the compact trees live: their two kinds of block, and the counted link that holds either.
//
// A compact tree (compact_tree.hpp) is a binary AVL tree at the top whose bottom subtrees are
// stored as leaves: immutable sorted arrays of up to Capacity elements. A node holds one element
// between two children and the heights of both; a leaf holds its elements and its size alone, for
// its height is a property of where it hangs, kept by whoever links it. Both carry the memory
// policy's count and come from its blocks: a node from blocks of its own size, a leaf from blocks
// of the smallest size class that holds it, so that a leaf takes little more than its elements.
// Nothing here compares elements or knows about balance.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <avlset/detail/dropping.hpp>
#include <avlset/detail/ref_count.hpp>
#include <avlset/memory.hpp>

namespace Tree::detail {

// The counting operations of a count (ref_count.hpp), for the links below.
struct count_access {
  template <class Count>
  [[gnu::always_inline]] static void add_reference(const Count& c) noexcept {
    c.add_reference();
  }
  template <class Count>
  [[gnu::always_inline]] static bool drop_reference(const Count& c) noexcept {
    return c.drop_reference();
  }
  template <class Count>
  [[gnu::always_inline]] static bool sole_reference(const Count& c) noexcept {
    return c.sole_reference();
  }
};

// The size classes of leaves of up to Capacity elements: every power of two below a step of
// Capacity / 8, then the multiples of the step. A leaf wastes less than a step of elements, and a
// full one nothing; the small classes are for the small sets, which are one leaf each.
template <std::size_t Capacity>
struct leaf_classes {
  static constexpr std::size_t step = Capacity >= 16 ? Capacity / 8 : 1;
  static constexpr std::size_t small_classes = std::bit_width(step) - 1;  // 1, 2, 4, ... < step
  static constexpr std::size_t count = small_classes + (Capacity + step - 1) / step;

  static constexpr std::array<std::size_t, count> capacities = [] {
    std::array<std::size_t, count> c{};
    for (std::size_t i = 0; i < small_classes; ++i)
      c[i] = std::size_t{1} << i;
    for (std::size_t i = small_classes; i < count; ++i)
      c[i] = std::min(Capacity, (i - small_classes + 1) * step);
    return c;
  }();

  // The smallest class that holds n elements, 0 < n <= Capacity.
  static constexpr std::size_t of(std::size_t n) noexcept {
    // Past the largest power of two below the step, the first multiple of the step.
    if (n < step) return std::min<std::size_t>(std::bit_width(n - 1), small_classes);
    return small_classes + (n - 1) / step;
  }
};

template <class E, class M, std::size_t Capacity>
struct compact_node;
template <class E, class M, std::size_t Capacity>
class compact_link;

// A leaf: its size, its size class, then its elements in increasing order, which never change.
template <class E, class M, std::size_t Capacity>
struct leaf_block : M::count {
  using classes = leaf_classes<Capacity>;

  // Where the elements start, and the bytes and alignment of a block of each class.
  static constexpr std::size_t alignment = std::max(alignof(E), alignof(typename M::count));
  static constexpr std::size_t elements_offset();
  template <std::size_t Class>
  static constexpr std::size_t bytes_of_class = elements_offset() + classes::capacities[Class] *
                                                                        sizeof(E);

  explicit leaf_block(std::uint16_t size, std::uint8_t size_class) noexcept
      : size(size), size_class(size_class) {}

  const E* elements() const noexcept {
    return std::launder(
        reinterpret_cast<const E*>(reinterpret_cast<const std::byte*>(this) + elements_offset()));
  }
  E* storage() noexcept {
    return reinterpret_cast<E*>(reinterpret_cast<std::byte*>(this) + elements_offset());
  }

  std::uint16_t size;
  std::uint8_t size_class;
};

template <class E, class M, std::size_t Capacity>
constexpr std::size_t leaf_block<E, M, Capacity>::elements_offset() {
  return (sizeof(leaf_block) + alignof(E) - 1) / alignof(E) * alignof(E);
}

// The blocks of each leaf class, from the memory policy, chosen at run time by a table.
template <class E, class M, std::size_t Capacity>
struct leaf_memory {
  using leaf = leaf_block<E, M, Capacity>;
  using classes = typename leaf::classes;

  template <std::size_t Class>
  using blocks_of =
      typename M::template blocks<leaf::template bytes_of_class<Class>, leaf::alignment>;

  static void* allocate(std::size_t size_class) { return table.allocate[size_class](); }
  static void deallocate(std::size_t size_class, void* block) noexcept {
    table.deallocate[size_class](block);
  }

 private:
  struct functions {
    std::array<void* (*)(), classes::count> allocate;
    std::array<void (*)(void*) noexcept, classes::count> deallocate;
  };
  template <std::size_t... Class>
  static constexpr functions table_of(std::index_sequence<Class...>) {
    return {{&blocks_of<Class>::allocate...}, {&blocks_of<Class>::deallocate...}};
  }
  static constexpr functions table = table_of(std::make_index_sequence<classes::count>{});
};

// A counted reference to a node or a leaf, or to nothing: one pointer, whose lowest bit says a
// leaf. Copying counts one more reference; the last one dropped frees the block, and a node's
// links in turn.
template <class E, class M, std::size_t Capacity>
class compact_link {
 public:
  using node = compact_node<E, M, Capacity>;
  using leaf = leaf_block<E, M, Capacity>;

  constexpr compact_link() noexcept = default;

  // Takes over the one reference a new block starts with.
  static compact_link adopt(const node* n) noexcept {
    static_assert(alignof(node) > 1 && leaf::alignment > 1, "the lowest bit must be free");
    return compact_link(reinterpret_cast<std::uintptr_t>(n));
  }
  static compact_link adopt(const leaf* l) noexcept {
    return compact_link(reinterpret_cast<std::uintptr_t>(l) | leaf_bit);
  }

  [[gnu::always_inline]] compact_link(const compact_link& other) noexcept : bits_(other.bits_) {
    if (bits_ != 0) count_access::add_reference(counted());
  }
  [[gnu::always_inline]] compact_link(compact_link&& other) noexcept
      : bits_(std::exchange(other.bits_, 0)) {}
  [[gnu::always_inline]] compact_link& operator=(compact_link other) noexcept {
    std::swap(bits_, other.bits_);
    return *this;
  }
  [[gnu::always_inline]] ~compact_link() {
    if (bits_ != 0 && count_access::drop_reference(counted())) release(bits_);
  }

  explicit operator bool() const noexcept { return bits_ != 0; }
  // Whether this is the only reference to its block, which its holder may then change. Acquiring,
  // as the counts' own test is, so that the others' reads are done.
  bool sole() const noexcept { return bits_ != 0 && count_access::sole_reference(counted()); }
  bool is_leaf() const noexcept { return (bits_ & leaf_bit) != 0; }
  const node* as_node() const noexcept { return reinterpret_cast<const node*>(bits_); }
  const leaf* as_leaf() const noexcept { return reinterpret_cast<const leaf*>(bits_ & ~leaf_bit); }
  // The address of the block, whichever kind: what identity compares.
  const void* address() const noexcept { return reinterpret_cast<const void*>(bits_ & ~leaf_bit); }

  friend bool operator==(const compact_link& a, const compact_link& b) noexcept {
    return a.bits_ == b.bits_;
  }

 private:
  static constexpr std::uintptr_t leaf_bit = 1;

  explicit compact_link(std::uintptr_t bits) noexcept : bits_(bits) {}

  const typename M::count& counted() const noexcept {
    if (is_leaf()) return *as_leaf();
    return *as_node();
  }

  static constexpr bool destruction_may_nest = !std::is_trivially_destructible_v<E>;

  // Out of line, so that the destructor that runs for every link stays small; freeing recurses
  // into a node's links, as deep as the top of the tree is tall.
  [[gnu::noinline]] static void release(std::uintptr_t bits) noexcept {
    const drop_scope dropping;
    if constexpr (destruction_may_nest) {
      nested_destruction::run(reinterpret_cast<const void*>(bits), release_now);
    } else {
      release_now(reinterpret_cast<const void*>(bits));
    }
  }
  static void release_now(const void* p) noexcept {
    const auto bits = reinterpret_cast<std::uintptr_t>(p);
    if ((bits & leaf_bit) != 0) {
      auto* l = const_cast<leaf*>(reinterpret_cast<const leaf*>(bits & ~leaf_bit));
      std::destroy_n(l->storage(), l->size);
      const std::size_t size_class = l->size_class;
      l->~leaf();
      leaf_memory<E, M, Capacity>::deallocate(size_class, l);
    } else {
      auto* n = const_cast<node*>(reinterpret_cast<const node*>(bits));
      n->~node();
      node_blocks<>::deallocate(n);
    }
  }

  template <class N = node>
  using node_blocks = typename M::template blocks<sizeof(N), alignof(N)>;

  template <class, class, std::size_t>
  friend struct compact_node;

  std::uintptr_t bits_ = 0;
};

// A node of the top: its height and its children's, the size of its subtree, and its element
// between its two children, none of which ever changes. Every node holds more than Capacity
// elements, so neither child is ever empty.
template <class E, class M, std::size_t Capacity>
struct compact_node : M::count {
  using link = compact_link<E, M, Capacity>;

  compact_node(int left_height, link left, const E& value, int right_height, link right,
               std::size_t size) noexcept(std::is_nothrow_copy_constructible_v<E>)
      : height(static_cast<std::uint8_t>(1 + std::max(left_height, right_height))),
        left_height(static_cast<std::uint8_t>(left_height)),
        right_height(static_cast<std::uint8_t>(right_height)),
        size(size),
        left(std::move(left)),
        value(value),
        right(std::move(right)) {}

  // A new node, holding the only reference to it. Allocates one block.
  static link make(int left_height, link left, const E& value, int right_height, link right,
                   std::size_t size) {
    using blocks = typename link::template node_blocks<>;
    void* block = blocks::allocate();
    try {
      return link::adopt(new (block) compact_node(left_height, std::move(left), value, right_height,
                                                  std::move(right), size));
    } catch (...) {
      blocks::deallocate(block);
      throw;
    }
  }

  std::uint8_t height, left_height, right_height;
  std::size_t size;  // the elements of the subtree rooted here
  link left;
  const E value;
  link right;
};

// Builds a new leaf of n elements, which write(put) constructs in order by calling put(x) for
// each, x copied, or moved where it is an rvalue; holding the only reference to it. Allocates one
// block. Should a copy throw, those made are destroyed and the block freed.
template <class E, class M, std::size_t Capacity, class Write>
compact_link<E, M, Capacity> make_leaf(std::size_t n, const Write& write) {
  using leaf = leaf_block<E, M, Capacity>;
  using memory = leaf_memory<E, M, Capacity>;
  assert(n > 0 && n <= Capacity);
  const std::size_t size_class = leaf::classes::of(n);
  void* block = memory::allocate(size_class);
  auto* l = new (block) leaf(static_cast<std::uint16_t>(n), static_cast<std::uint8_t>(size_class));
  E* out = l->storage();
  std::size_t made = 0;
  try {
    write([&]<class X>(X&& x) {
      std::construct_at(out + made, std::forward<X>(x));
      ++made;  // only once it is made: a copy that throws leaves nothing to destroy
    });
  } catch (...) {
    std::destroy_n(out, made);
    l->~leaf();
    memory::deallocate(size_class, block);
    throw;
  }
  assert(made == n);
  return compact_link<E, M, Capacity>::adopt(l);
}

}  // namespace Tree::detail
