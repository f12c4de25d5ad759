// mmap wrapped at link time (-Wl,--wrap=mmap), with one failure on demand, so that a test can
// make the pool's request for a slab fail as the system would.
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>

extern "C" void* __real_mmap(void* address, std::size_t length, int protection, int flags, int fd,
                             off_t offset);

// The next mapping of at least this many bytes fails with ENOMEM; 0 for none.
std::size_t fail_mapping_of = 0;

extern "C" void* __wrap_mmap(void* address, std::size_t length, int protection, int flags, int fd,
                             off_t offset) {
  if (fail_mapping_of != 0 && length >= fail_mapping_of) {
    fail_mapping_of = 0;
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return __real_mmap(address, length, protection, flags, fd, offset);
}
