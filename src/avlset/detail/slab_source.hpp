// Where the pools' slabs come from: regions of 2 MiB mapped straight from the system, aligned to
// their size and marked for transparent huge pages, each carved into slabs of one size.
//
// A walk down a large set is a chain of dependent loads, and a good part of each miss is the
// page-table walk behind the TLB miss: one 2 MiB page in place of 512 small ones takes most of
// those away. Carving slabs from regions also keeps the process's mappings few, where a mapping
// per slab would split and merge with its neighbours on every unmapping.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>

namespace Tree::detail {

// A lock for the pools' rare shared paths, which never hold it for long: a waiter sleeps on the
// flag rather than spinning.
class rare_lock {
 public:
  void lock() noexcept {
    while (held_.test_and_set(std::memory_order_acquire))
      held_.wait(true, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    held_.clear(std::memory_order_release);
    held_.notify_one();
  }

 private:
  std::atomic_flag held_;
};

// The heap behind the source's own bookkeeping: malloc, which a program that replaces operator
// new to watch its allocations does not see, as it does not see the slabs.
template <class T>
struct malloc_allocator {
  using value_type = T;
  malloc_allocator() noexcept = default;
  template <class U>
  malloc_allocator(const malloc_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  friend bool operator==(const malloc_allocator&, const malloc_allocator&) noexcept { return true; }
};

// Slabs aligned to their own size, so that the slab holding any block is found by masking the
// block's address, carved from regions mapped from the system. A slab given back stays in its
// region until every slab of the region is back; then the region goes back to the system whole.
//
// In a region marked for huge pages, the pages of a slab given back stay as they are: letting the
// system take part of a huge page splits it into small ones, for a long while if not for good, and
// the next set built there would walk small pages again. So such a region stays resident, all
// 2 MiB of it once a slab of it is written, for as long as it holds any slab: a slab held pins up
// to 32 times its size. Regions are marked only where the system has transparent huge pages and
// takes the advice. In a region not marked, the pages of a slab given back are left for the system
// to take when it needs them. The first region, mapped while the source holds no other, is never
// marked: a program that builds one small set holds the one 64 KiB slab it writes to, in 2 MiB of
// address space it never touches, where a huge page would hold 2 MiB. A slab of 2 MiB or more is a
// region of its own.
class slab_source {
 public:
  static constexpr std::size_t region_bytes = std::size_t{2} << 20;
  // A region has a bit for each of its slabs, and 32 of them.
  static constexpr std::size_t smallest_slab = region_bytes / 32;

  // `bytes` aligned to `bytes`, a power of two of at least 64 KiB; its content is
  // unspecified. No system call when a region has a free slab of that size, else two or three to
  // map and mark a region, or up to seven when its first mapping comes out unaligned; the first
  // region that could be marked also reads, once, whether the system gives huge pages. Allocates
  // the region's record with malloc. Throws std::bad_alloc.
  static void* map(std::size_t bytes) {
    if (!std::has_single_bit(bytes) || bytes < smallest_slab)
      fail("a slab size that is not a power of two of at least 64 KiB");
    {
      const std::lock_guard guard(lock_);
      if (region* r = with_free_[size_class(bytes)]) return take_slab(*r);
    }
    const std::size_t size = region_size(bytes);
    void* base = map_aligned(size);
    const std::lock_guard guard(lock_);
    const bool huge =
        !regions().empty() && huge_pages_on() && ::madvise(base, size, MADV_HUGEPAGE) == 0;
    if (!huge) ::madvise(base, size, MADV_NOHUGEPAGE);  // a hint, which may be refused
    region* r = nullptr;
    try {
      r = &regions()
               .try_emplace(address(base), static_cast<std::byte*>(base), size, bytes, huge)
               .first->second;
    } catch (const std::bad_alloc&) {
      unmap_unused(base, size);
      throw;
    }
    reserved_.fetch_add(size, std::memory_order_relaxed);
    link(*r);
    return take_slab(*r);
  }

  // Gives back a slab from map, on any thread. When it is the last of its region to come back,
  // the region goes back to the system, unless the system refuses, in which case it stays, its
  // pages given back, to be carved again; else, outside a huge-page region, the system may take
  // its pages whenever it needs them. A slab that map did not hand out, or one given back again
  // before map hands it out again, ends the process: carved again, it would be handed out twice.
  // Up to four system calls; no allocation.
  static void unmap(void* slab, std::size_t bytes) noexcept {
    bool huge = false;
    {
      const std::lock_guard guard(lock_);
      huge = held_region_of(slab, bytes).huge;
    }
    // Before the slab is free to take: another thread's writes to it must not be lost to this.
    if (!huge) free_pages_lazily_now(slab, bytes);
    const std::lock_guard guard(lock_);
    region& r = held_region_of(slab, bytes);
    const std::size_t size = region_size(bytes);
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    const bool was_full = r.free == 0;
    r.free |= slab_bit(slab, bytes);
    if (was_full) link(r);
    if (r.free != r.all_free) return;
    void* base = r.base;
    if (::munmap(base, size) == 0) {
      unlink(r);
      regions().erase(address(base));
      reserved_.fetch_sub(size, std::memory_order_relaxed);
    } else {
      // The system refuses when unmapping would split a mapping, and the process holds as many
      // as it may. On failure the pages stay: still reserved, not lost.
      ::madvise(base, size, MADV_DONTNEED);
    }
  }

  // Lets the system take back the pages of a slab held from map whenever it needs them, all but
  // its first page, which the caller goes on using; in a huge-page region, nothing: its pages stay
  // whole (see above). Until the system does, the pages stay, and writing to them again
  // costs no page fault where the hardware marks written pages itself (x86-64, most AArch64),
  // where after MADV_DONTNEED every page would take one. Takes the source's lock; one system call,
  // or none in a huge-page region; where lazy freeing is not supported, the pages go at once. No
  // allocation.
  static void free_pages_lazily(void* slab, std::size_t bytes) noexcept {
    {
      const std::lock_guard guard(lock_);
      if (held_region_of(slab, bytes).huge) return;
    }
    const std::size_t page = page_bytes();
    free_pages_lazily_now(static_cast<std::byte*>(slab) + page, bytes - page);
  }

  // Bytes in slabs handed out and not given back, over all threads: what the pools hold, in use
  // or spare. O(1).
  static std::size_t held_bytes() noexcept { return held_.load(std::memory_order_relaxed); }
  // Bytes of the regions mapped now: the slabs held, those free in regions that hold some, and
  // whatever the system refused to take back. Every byte the source may keep resident. O(1).
  static std::size_t reserved_bytes() noexcept { return reserved_.load(std::memory_order_relaxed); }

 private:
  struct region {
    region(std::byte* base, std::size_t size, std::size_t slab_bytes, bool huge) noexcept
        : base(base),
          slab_bytes(slab_bytes),
          huge(huge),
          all_free(static_cast<std::uint32_t>((std::uint64_t{1} << (size / slab_bytes)) - 1)),
          free(all_free) {}
    std::byte* base;
    std::size_t slab_bytes;
    bool huge;               // marked for huge pages
    std::uint32_t all_free;  // a bit for each slab; 32 slabs of 64 KiB make 2 MiB
    std::uint32_t free;      // the bits of the slabs not handed out
    // The other regions of slabs of this size with some free, newest first.
    region* newer = nullptr;
    region* older = nullptr;
  };
  using region_table = std::map<std::uintptr_t, region, std::less<>,
                                malloc_allocator<std::pair<const std::uintptr_t, region>>>;

  static std::uintptr_t address(const void* p) noexcept {
    return reinterpret_cast<std::uintptr_t>(p);
  }
  // The region that slabs of `bytes` are carved from: 2 MiB, or the slab itself if larger.
  static std::size_t region_size(std::size_t bytes) noexcept {
    return std::max(bytes, region_bytes);
  }
  static std::size_t page_bytes() noexcept {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }

  // A misuse that would hand memory out twice if the source went on. Written with no lock of
  // stdio's, since the source's own may be held.
  [[noreturn]] static void fail(const char* what) noexcept {
    const char prefix[] = "avlset: ";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    written = ::write(STDERR_FILENO, what, std::strlen(what));
    written = ::write(STDERR_FILENO, "\n", 1);
    std::abort();
  }

  static std::uint32_t slab_bit(const void* slab, std::size_t bytes) noexcept {
    const std::size_t size = region_size(bytes);
    return std::uint32_t{1} << ((address(slab) & (size - 1)) / bytes);
  }

  // The region of a slab that map handed out and that is held still. Under the lock.
  static region& held_region_of(const void* slab, std::size_t bytes) noexcept {
    const std::size_t size = region_size(bytes);
    const auto found = regions().find(address(slab) & ~(size - 1));
    if (found == regions().end() || found->second.slab_bytes != bytes || address(slab) % bytes != 0)
      fail("a slab given back that was never handed out");
    if ((found->second.free & slab_bit(slab, bytes)) != 0) fail("a slab given back twice");
    return found->second;
  }

  // Whether the system gives transparent huge pages to the regions marked for them: not where it
  // has none, nor where they are turned off. Read once.
  static bool huge_pages_on() noexcept {
    static const bool on = [] {
      const int fd = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      char modes[128] = {};
      const ::ssize_t got = ::read(fd, modes, sizeof modes - 1);
      ::close(fd);
      return got > 0 && std::strstr(modes, "[never]") == nullptr;
    }();
    return on;
  }

  static void free_pages_lazily_now(void* p, std::size_t bytes) noexcept {
    if (::madvise(p, bytes, MADV_FREE) != 0) ::madvise(p, bytes, MADV_DONTNEED);
  }
  // The masking changes nothing for a size map takes, whose bit is below 64, but shows the
  // compiler, which cannot tell that map has refused a zero size, that the index is in range.
  static std::size_t size_class(std::size_t bytes) noexcept {
    return static_cast<std::size_t>(std::countr_zero(bytes)) % with_free_.size();
  }

  // Never destroyed: pools give slabs back at thread exit, after static destructors have run.
  static region_table& regions() noexcept {
    alignas(region_table) static std::byte storage[sizeof(region_table)];
    static region_table* table = new (storage) region_table;
    return *table;
  }

  // The lowest free slab of r, handed out. Under the lock.
  static void* take_slab(region& r) noexcept {
    const int index = std::countr_zero(r.free);
    r.free &= r.free - 1;
    if (r.free == 0) unlink(r);
    held_.fetch_add(r.slab_bytes, std::memory_order_relaxed);
    return r.base + static_cast<std::size_t>(index) * r.slab_bytes;
  }

  static void link(region& r) noexcept {
    region*& newest = with_free_[size_class(r.slab_bytes)];
    r.newer = nullptr;
    r.older = newest;
    if (newest != nullptr) newest->newer = &r;
    newest = &r;
  }
  static void unlink(region& r) noexcept {
    if (r.older != nullptr) r.older->newer = r.newer;
    if (r.newer != nullptr) {
      r.newer->older = r.older;
    } else {
      with_free_[size_class(r.slab_bytes)] = r.older;
    }
    r.newer = r.older = nullptr;
  }

  // `size` bytes aligned to `size`: one system call, or up to four more when the first mapping
  // comes out unaligned.
  static void* map_aligned(std::size_t size) {
    void* p = map_anywhere(size);
    if (address(p) % size == 0) return p;
    // Twice the size holds an aligned region; what lies either side of it goes back.
    unmap_unused(p, size);
    auto* area = static_cast<std::byte*>(map_anywhere(2 * size));
    const std::size_t head = (size - address(area) % size) % size;
    unmap_unused(area, head);
    unmap_unused(area + head + size, size - head);
    return area + head;
  }

  static void* map_anywhere(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }

  // Address space that map took but does not hand out. If the system refuses it, it stays
  // mapped, unused and counted among the reserved bytes; it is not tried again.
  static void unmap_unused(void* p, std::size_t bytes) noexcept {
    if (bytes != 0 && ::munmap(p, bytes) != 0)
      reserved_.fetch_add(bytes, std::memory_order_relaxed);
  }

  static inline std::atomic<std::size_t> held_{0};
  static inline std::atomic<std::size_t> reserved_{0};
  static inline rare_lock lock_;
  // Per size of slab, the newest region with a free slab of that size.
  static inline std::array<region*, 64> with_free_{};
};

}  // namespace Tree::detail
