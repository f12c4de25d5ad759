// read_file when read and close fail: this binary is linked with read and close wrapped, so each
// test can script what the next system calls report. The descriptors are real and really closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <avlset/main.hpp>

#include "fd_count.hpp"
#include "test_support.hpp"

extern "C" ssize_t __real_read(int fd, void* buffer, std::size_t count);
extern "C" int __real_close(int fd);

namespace {

// What the wrappers do next. Only descriptors of the file under test are touched, so that the
// test framework's own reads and closes go through unchanged.
struct script {
  int fd_of_interest = -1;    // set at the first read of the file under test
  std::string file;           // the file under test, recognised through /proc/self/fd
  int interruptions = 0;      // reads to fail with EINTR before any succeeds
  int read_error = 0;         // fail every read with this code, once interruptions are spent
  int close_error = 0;        // report this code after really closing
  std::string grow_by;        // appended to the file just before its first read
  int reads = 0, closes = 0;  // calls seen on the file under test
} next;

bool under_test(int fd) {
  if (next.file.empty()) return false;
  if (fd == next.fd_of_interest) return true;
  std::error_code ignored;
  const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
  if (target != next.file) return false;
  next.fd_of_interest = fd;
  return true;
}

}  // namespace

extern "C" ssize_t __wrap_read(int fd, void* buffer, std::size_t count) {
  if (under_test(fd)) {
    ++next.reads;
    if (!next.grow_by.empty()) {
      std::ofstream(next.file, std::ios::binary | std::ios::app) << next.grow_by;
      next.grow_by.clear();
    }
    if (next.interruptions > 0) {
      --next.interruptions;
      errno = EINTR;
      return -1;
    }
    if (next.read_error != 0) {
      errno = next.read_error;
      return -1;
    }
  }
  return __real_read(fd, buffer, count);
}

extern "C" int __wrap_close(int fd) {
  if (!under_test(fd)) return __real_close(fd);
  ++next.closes;
  next.fd_of_interest = -1;
  const int result = __real_close(fd);
  if (next.close_error == 0) return result;
  errno = next.close_error;
  return -1;
}

namespace {

using test::fails_with;

class ReadFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptors_ = test::open_descriptors();
    path_ =
        std::filesystem::temp_directory_path() / ("avlset-faults-" + std::to_string(::getpid()));
    std::ofstream(path_, std::ios::binary) << "one\ntwo";
    next = script{};
    next.file = path_;
  }
  void TearDown() override {
    next = script{};
    std::filesystem::remove(path_);
    EXPECT_EQ(test::open_descriptors(), descriptors_) << "a descriptor leaked";
  }

  std::string path_;

 private:
  std::size_t descriptors_ = 0;
};

TEST_F(ReadFaults, InterruptedReadsAreRepeated) {
  next.interruptions = 3;
  EXPECT_EQ(Main::read_file(path_), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(next.reads, 3 + 2);  // the interrupted ones, the one with the data, the end of file
  EXPECT_EQ(next.closes, 1);
}

// The size that the file reported at open is only a first estimate.
TEST_F(ReadFaults, FileGrowingAfterOpenIsReadToItsEnd) {
  const std::string more(100000, 'x');
  next.grow_by = "\nthree\n" + more;
  EXPECT_EQ(Main::read_file(path_), (std::vector<std::string>{"one", "two", "three", more}));
}

// A file of a few hundred megabytes that reports its size is read in one pass over its bytes:
// a couple of reads, not one per chunk.
TEST_F(ReadFaults, LargeFileTakesOneRead) {
  constexpr off_t size = 300 << 20;
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << "head\n";
  ASSERT_EQ(::truncate(path_.c_str(), size), 0);  // the rest: zero bytes, without writing them
  const std::vector<std::string> got = Main::read_file(path_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "head");
  EXPECT_EQ(got[1].size(), static_cast<std::size_t>(size) - 5);
  EXPECT_EQ(got[1].find_first_not_of('\0'), std::string::npos);
  EXPECT_LE(next.reads, 2);
}

TEST_F(ReadFaults, FailedReadClosesTheFileAndReportsTheErrorAlone) {
  next.read_error = EIO;
  EXPECT_THAT([&] { Main::read_file(path_); }, fails_with<Sys_error>(std::strerror(EIO)));
  EXPECT_EQ(next.closes, 1);
}

TEST_F(ReadFaults, FailedCloseDiscardsTheLines) {
  next.close_error = EIO;
  EXPECT_THAT([&] { Main::read_file(path_); },
              fails_with<Finally_raised>(std::string("Finally_raised: ") + std::strerror(EIO)));
  EXPECT_EQ(next.closes, 1);
}

TEST_F(ReadFaults, FailedCloseTakesThePlaceOfAFailedRead) {
  next.read_error = EIO;
  next.close_error = EBADF;
  EXPECT_THAT([&] { Main::read_file(path_); },
              fails_with<Finally_raised>(std::string("Finally_raised: ") + std::strerror(EBADF)));
  EXPECT_EQ(next.closes, 1);
}

}  // namespace
