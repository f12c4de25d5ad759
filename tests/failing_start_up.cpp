// The global operator new, failing on demand on the thread that arms it: the k-th allocation made
// there while armed fails. In a file of its own, so that no call of it is inlined.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace test {
// Armed on the calling thread only: oneTBB's workers start further workers themselves, and a
// failure there ends the process inside oneTBB (std::terminate), which no caller can handle.
thread_local bool armed = false;
long fail_at = 0;
bool failed = false;
namespace {
long allocations = 0;
bool fails_now() {
  if (!armed || ++allocations != fail_at) return false;
  failed = true;
  return true;
}
}  // namespace
}  // namespace test

void* operator new(std::size_t size) {
  if (test::fails_now()) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
