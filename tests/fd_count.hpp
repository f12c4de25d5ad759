// How many file descriptors this process has open, to show that none leaks.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace test {

inline std::size_t open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir))
    count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace test
