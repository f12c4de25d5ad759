// read_file when read and close fail or the file changes under it, and the memory it takes: this
// binary is linked with read and close wrapped, so each test can script what the next system
// calls report. The descriptors are real and really closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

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
  off_t truncate_to = -1;     // the file is cut to this size just before its first read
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
    if (next.truncate_to >= 0) {
      if (::truncate(next.file.c_str(), next.truncate_to) != 0) std::perror("truncate_to");
      next.truncate_to = -1;
    }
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

// Whether every byte of s is zero, compared a block at a time: byte by byte, hundreds of megabytes
// take seconds in the unoptimised sanitizer build.
bool all_zero(const std::string& s) {
  static const std::string zeros(std::size_t{1} << 20, '\0');
  for (std::size_t at = 0; at < s.size(); at += zeros.size()) {
    if (s.compare(at, zeros.size(), zeros, 0, std::min(zeros.size(), s.size() - at)) != 0)
      return false;
  }
  return true;
}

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
  EXPECT_TRUE(all_zero(got[1]));
  EXPECT_LE(next.reads, 2);
}

// The process's peak resident memory since the last reset_peak, in bytes.
std::size_t peak_resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // given in kB
  }
  throw std::runtime_error("no VmHWM in /proc/self/status");
}

// Brings the peak down to what is resident now.
bool reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, "5", 1) == 1;
  return (::close(fd) == 0) && written;
}

// A file of count lines of length zero bytes each, the last one ended by a newline when ended:
// sparse, so that only the newlines cost a write.
void write_zero_lines(const std::string& path, std::size_t count, std::size_t length, bool ended) {
  std::ofstream(path, std::ios::binary | std::ios::trunc);  // truncate alone keeps what was there
  const auto size = static_cast<off_t>(count * (length + 1) - (ended ? 0 : 1));
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  for (std::size_t line = 1; line < count + (ended ? 1 : 0); ++line)
    file.seekp(static_cast<std::streamoff>(line * (length + 1) - 1)) << '\n';
  ASSERT_TRUE(file.flush());
}

// What the lines themselves take: their bytes and the vector's slots.
std::size_t footprint(const std::vector<std::string>& lines) {
  std::size_t bytes = lines.size() * sizeof(std::string);
  for (const std::string& line : lines)
    bytes += line.size();
  return bytes;
}

// The content is held about once at any moment, in the buffer before its line is built or in the
// line after, whatever the shape of the lines and whatever size the file claims at open. Under
// AddressSanitizer, the shadow of a large line adds an eighth of it, which the margin still covers
// at these sizes.
TEST_F(ReadFaults, PeakMemoryStaysNearTheLinesReturned) {
  struct row {
    const char* what;
    std::size_t count, length;  // lines of length zero bytes each
    bool ended;                 // whether the last line ends with a newline
    off_t claimed;              // the size at open, when more than the content: cut at first read
  };
  constexpr std::size_t mib = std::size_t{1} << 20;
  const std::vector<row> rows{
      {"one line of 256 MiB", 1, 256 * mib, false, 0},
      {"256 lines of 1 MiB", 256, mib - 1, true, 0},
      {"1000 bytes claiming 1 GiB at open", 1, 1000, false, off_t{1} << 30},
      {"1000 bytes claiming 1 TiB at open, more than memory", 1, 1000, false, off_t{1} << 40},
  };
  for (const auto& [what, count, length, ended, claimed] : rows) {
    SCOPED_TRACE(what);
    next = script{};  // the file is made before the script watches it
    ASSERT_NO_FATAL_FAILURE(write_zero_lines(path_, count, length, ended));
    next.file = path_;
    if (claimed > 0) {
      next.truncate_to = static_cast<off_t>(std::filesystem::file_size(path_));
      ASSERT_EQ(::truncate(path_.c_str(), claimed), 0);
    }

    ASSERT_TRUE(reset_peak()) << "cannot reset the peak through /proc/self/clear_refs";
    const std::size_t before = peak_resident();
    const std::vector<std::string> got = Main::read_file(path_);
    const std::size_t growth = peak_resident() - before;

    ASSERT_EQ(got.size(), count + (ended ? 1 : 0));
    EXPECT_EQ(std::count_if(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(count),
                            [length = length](const std::string& line) {
                              return line.size() != length || !all_zero(line);
                            }),
              0)
        << "lines of the wrong length or content";
    if (ended) {
      EXPECT_EQ(got.back(), "");
    }
    const std::size_t lines = footprint(got);
    EXPECT_LE(growth, lines + lines / 10 + 16 * mib) << "the lines take " << lines;
  }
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
