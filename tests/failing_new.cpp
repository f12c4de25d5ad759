// The global allocator, with one failure on demand, in a unit of its own so that the compiler
// never sees these definitions beside their callers.
#include <cstdlib>
#include <new>

// The next request for at least this many bytes fails with std::bad_alloc; 0 for none.
std::size_t fail_request_of = 0;

void* operator new(std::size_t size) {
  if (fail_request_of != 0 && size >= fail_request_of) {
    fail_request_of = 0;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
