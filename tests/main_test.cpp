// The members of Main, against real files, pipes and special files.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <avlset/main.hpp>

#include "fd_count.hpp"
#include "test_support.hpp"

namespace {

using lines = std::vector<std::string>;
using test::fails_with;

std::string description(int code) { return std::strerror(code); }

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptors_ = test::open_descriptors();
    char pattern[] = "/tmp/avlset-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    EXPECT_EQ(test::open_descriptors(), descriptors_) << "a descriptor leaked";
  }

  std::string file_with(const std::string& content, const std::string& name = "file") {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;

 private:
  std::size_t descriptors_ = 0;
};

TEST_F(ReadFile, CutsAtEveryNewlineAndKeepsEveryOtherByte) {
  struct row {
    std::string content;
    lines expected;
  };
  std::string all_bytes;
  for (int b = 0; b < 256; ++b)
    all_bytes += static_cast<char>(b);
  const std::vector<row> rows{
      {"", {""}},
      {"\n", {"", ""}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b", ""}},
      {"a\r\nb", {"a\r", "b"}},
      {"\n\nx\n\n", {"", "", "x", "", ""}},
      {std::string("nul\0byte", 8), {std::string("nul\0byte", 8)}},
      {all_bytes, {all_bytes.substr(0, 10), all_bytes.substr(11)}},
  };
  for (const auto& [content, expected] : rows) {
    EXPECT_EQ(Main::read_file(file_with(content)), expected) << testing::PrintToString(content);
  }
}

TEST_F(ReadFile, ReadsPastTheFirstBufferWhateverTheSizeEstimate) {
  std::string big;
  for (int i = 0; i < 100000; ++i)
    big += std::to_string(i) + "\n";
  const lines got = Main::read_file(file_with(big));
  ASSERT_EQ(got.size(), 100001u);
  EXPECT_EQ(got[99999], "99999");
  EXPECT_EQ(got.back(), "");
}

TEST_F(ReadFile, MissingFileNamesThePath) {
  const std::string path = dir_ + "/missing";
  EXPECT_THAT([&] { Main::read_file(path); },
              fails_with<Sys_error>(path + ": " + description(ENOENT)));
}

TEST_F(ReadFile, EmptyPathMessageStartsWithTheColon) {
  EXPECT_THAT([] { Main::read_file(""); }, fails_with<Sys_error>(": " + description(ENOENT)));
}

// The system call would see the path cut at the zero byte, naming a file that does exist.
TEST_F(ReadFile, ZeroByteInThePathIsRefusedAsMissing) {
  const std::string path = file_with("secret") + std::string("\0.txt", 5);
  EXPECT_THAT([&] { Main::read_file(path); },
              fails_with<Sys_error>(path + ": " + description(ENOENT)));
}

TEST_F(ReadFile, DirectoryFailsOnTheFirstReadWithoutThePath) {
  EXPECT_THAT([&] { Main::read_file(dir_); }, fails_with<Sys_error>(description(EISDIR)));
}

TEST_F(ReadFile, SpecialFilesReadToTheirEnd) {
  EXPECT_EQ(Main::read_file("/dev/null"), lines{""});

  struct stat info {};
  ASSERT_EQ(::stat("/proc/version", &info), 0);
  EXPECT_EQ(info.st_size, 0) << "a /proc file reports no size";
  std::ifstream version("/proc/version", std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(version), {}};
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(Main::read_file("/proc/version"), (lines{content.substr(0, content.size() - 1), ""}));
}

TEST_F(ReadFile, NamedPipeReadsEverythingItsWriterSends) {
  const std::string path = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const std::string chunk(50000, 'x');  // several chunks, each near a pipe buffer's size
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 4; ++i) {
      out << chunk << '\n' << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const lines got = Main::read_file(path);
  writer.join();
  EXPECT_EQ(got, (lines{chunk, chunk, chunk, chunk, ""}));
}

// CI runs as root, which every permission lets through: the read runs in a child process that
// has dropped to an unprivileged user.
TEST_F(ReadFile, UnreadableFileNamesThePath) {
  const std::string path = file_with("private");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  if (::geteuid() != 0) {
    EXPECT_THROW(Main::read_file(path), Sys_error);
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    try {
      Main::read_file(path);
    } catch (const Sys_error& e) {
      ::_exit(e.message() == path + ": " + description(EACCES) ? 0 : 1);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not drop privileges to user 65534";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no permission failure, or the wrong message";
}

// A handler installed without SA_RESTART makes a blocked open or read of a named pipe fail with
// EINTR; both are repeated, and the pipe is still read whole.
TEST_F(ReadFile, SignalsDuringABlockedPipeAreRidden) {
  static std::atomic<int> delivered{0};
  struct sigaction action {};
  action.sa_handler = [](int) { delivered.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const std::string path = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const pthread_t reader = ::pthread_self();
  std::thread writer([&] {
    // Each signal is delivered before the next is sent: two sent while the reader is not
    // running would arrive as one.
    auto interrupt = [&] {
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int expected = delivered.load() + 1;
        ::pthread_kill(reader, SIGUSR1);
        while (delivered.load() < expected)
          std::this_thread::yield();
      }
    };
    interrupt();  // while the reader waits in open for a writer
    std::ofstream out(path, std::ios::binary);
    interrupt();  // while it waits in read for data
    out << "first\n" << std::flush;
    interrupt();
    out << "second";
  });
  lines got;
  try {
    got = Main::read_file(path);
  } catch (const Sys_error& e) {
    writer.detach();  // it may wait for a reader forever; the process ends with the test
    FAIL() << "an interrupted call was not repeated: " << e.what();
  }
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(got, (lines{"first", "second"}));
  EXPECT_EQ(delivered.load(), 15);
}

TEST(Placeholders, FailWithTheirQuestion) {
  const std::vector<std::pair<std::function<void()>, std::string>> rows{
      {[] {
         Main::subset_without_duplicates({1, 1, 2});
       },
       "todo Q 1.5"},
      {[] { Main::charset("abc"); }, "todo Q 1.7"},
      {[] {
         Main::only_one_row({"type", "row"});
       },
       "todo Q 1.8"},
      {[] {
         Main::smallest_such_than({3, 1, 2}, 1);
       },
       "todo Q 2.4"},
  };
  for (const auto& [call, message] : rows) {
    try {
      call();
      ADD_FAILURE() << message << " returned";
    } catch (const Failure& f) {
      EXPECT_EQ(f.what(), message);
    }
  }
}

}  // namespace
