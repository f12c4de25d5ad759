// A library that uses the sets, loaded with dlopen on a worker thread, used there and by another
// thread, and closed again before the worker exits, over and over: the worker's exit must find
// the pool's exit hook still loaded, and no load may leave a thread key or a slab behind.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The process's mapped address space, in KiB: what slabs left behind would show in.
std::int64_t mapped_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7));
  return -1;
}

// The key that the next pthread_key_create hands out: the lowest one free, so it moves up for
// every key that a load leaves behind.
pthread_key_t next_free_key() {
  pthread_key_t key;
  EXPECT_EQ(pthread_key_create(&key, nullptr), 0);
  pthread_key_delete(key);
  return key;
}

template <class F>
F symbol(void* library, const char* name) {
  void* found = dlsym(library, name);
  EXPECT_NE(found, nullptr) << dlerror();
  return reinterpret_cast<F>(found);
}

// One load on a fresh thread: a set built there and dropped by another thread, a set built and
// dropped there, and the library closed before the thread exits.
void load_use_and_unload() {
  std::thread([] {
    void* library = dlopen(AVLSET_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto build = symbol<void* (*)(std::int64_t)>(library, "plugin_build");
    auto drop = symbol<void (*)(void*)>(library, "plugin_drop");
    auto sum = symbol<std::int64_t (*)(std::int64_t)>(library, "plugin_sum");
    void* kept = build(3000);
    std::thread([&] { drop(kept); }).join();
    EXPECT_EQ(sum(1000), 1000 * 999 / 2);
    EXPECT_EQ(dlclose(library), 0) << dlerror();
  }).join();
}

TEST(Unload, LoadingUsingAndUnloadingOnWorkerThreadsLeavesNothingBehind) {
  for (int warm_up = 0; warm_up < 20; ++warm_up)
    load_use_and_unload();
  const pthread_key_t key_before = next_free_key();
  const std::int64_t mapped_before = mapped_kib();

  constexpr int loads = 200;
  for (int load = 0; load < loads; ++load)
    load_use_and_unload();

  EXPECT_EQ(next_free_key(), key_before) << "loads left thread keys behind";
  // Each load maps two slabs of 64 KiB; a quarter of one per load is far more than noise.
  const std::int64_t growth = mapped_kib() - mapped_before;
  EXPECT_LT(growth, loads * 16) << "loads left memory mapped";
}

}  // namespace
