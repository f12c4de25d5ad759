// mmap and munmap wrapped at link time (-Wl,--wrap=mmap,--wrap=munmap), with failures on demand,
// so that a test can make the pool's requests to the system fail as the system would.
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" void* __real_mmap(void* address, std::size_t length, int protection, int flags, int fd,
                             off_t offset);
extern "C" int __real_munmap(void* address, std::size_t length);

// The next mapping of at least this many bytes fails with ENOMEM; 0 for none.
std::size_t fail_mapping_of = 0;
// Mappings of at least this many bytes made so far; 0 to count none.
std::size_t count_mappings_of = 0;
int mappings_counted = 0;
// Every unmapping of a slab of this many bytes (aligned to its size, as slabs are) fails with
// ENOMEM, as it does when the process holds as many mappings as it may; 0 for none. Refusals are
// counted.
std::size_t refuse_unmapping_of = 0;
int unmappings_refused = 0;

extern "C" void* __wrap_mmap(void* address, std::size_t length, int protection, int flags, int fd,
                             off_t offset) {
  if (fail_mapping_of != 0 && length >= fail_mapping_of) {
    fail_mapping_of = 0;
    errno = ENOMEM;
    return MAP_FAILED;
  }
  if (count_mappings_of != 0 && length >= count_mappings_of) ++mappings_counted;
  return __real_mmap(address, length, protection, flags, fd, offset);
}

extern "C" int __wrap_munmap(void* address, std::size_t length) {
  if (refuse_unmapping_of != 0 && length == refuse_unmapping_of &&
      reinterpret_cast<std::uintptr_t>(address) % length == 0) {
    ++unmappings_refused;
    errno = ENOMEM;
    return -1;
  }
  return __real_munmap(address, length);
}
