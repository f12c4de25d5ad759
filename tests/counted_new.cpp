// The global operator new and delete, counting the calls of new, so that a test can tell that
// something allocated nothing. The blocks come from malloc, which the sanitizers watch as they
// watch new. In a file of their own, so that no call of them is inlined: valgrind takes the place
// of both, and a call inlined would free into malloc a block that valgrind's new allocated.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace test {
std::atomic<std::size_t> heap_allocations{0};
}

namespace {
void* counted_new(std::size_t size) {
  test::heap_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* counted_new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t& n) noexcept {
  return counted_new(size, n);
}
void* operator new[](std::size_t size, const std::nothrow_t& n) noexcept {
  return counted_new(size, n);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
