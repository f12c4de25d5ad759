#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include <avlset/main.hpp>

namespace Main {
namespace {

std::string description(int error_code) { return std::system_category().message(error_code); }

// The lines are built, and the buffer given back behind them, a piece at a time: the content is
// then held once, in the buffer or in its line, give or take a piece or two.
constexpr std::size_t piece = std::size_t{1} << 20;

// The buffer the file is read into: an anonymous mapping, whose pages cost memory only once
// touched, so that a file that claims more than it holds costs only what it holds. It grows by
// moving its pages, not by copying them, and gives back those the lines have consumed.
class buffer {
 public:
  // A first size of `estimate` bytes; if the system refuses that much (a size claimed beyond
  // memory and swap, or beyond the process's limits), a small one, grown as the content comes.
  explicit buffer(std::size_t estimate) : size_(whole_pages(estimate)) {
    void* mapped = map(size_);
    if (mapped == MAP_FAILED && size_ > small) {
      size_ = small;
      mapped = map(size_);
    }
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(mapped);
  }
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;
  ~buffer() { ::munmap(data_, size_); }  // cannot fail: the range is the one mapped

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

  void double_size() {
    void* moved = ::mremap(data_, size_, 2 * size_, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(moved);
    size_ *= 2;
  }

  // The bytes before offset will not be read again. Their pages go back once they make a piece,
  // so that short lines do not cost a system call each.
  void consumed_up_to(std::size_t offset) {
    const std::size_t end = offset / page_size() * page_size();
    if (end - released_ < piece) return;
    // Unchecked: a failure (EAGAIN, the kernel short of resources) only keeps these pages until
    // the unmap, a delay not worth failing the read for.
    ::madvise(data_ + released_, end - released_, MADV_DONTNEED);
    released_ = end;
  }

 private:
  static constexpr std::size_t small = std::size_t{64} * 1024;

  static void* map(std::size_t size) {
    return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  static std::size_t page_size() {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
  }
  static std::size_t whole_pages(std::size_t size) {
    return (size + page_size() - 1) / page_size() * page_size();
  }

  char* data_ = nullptr;
  std::size_t size_;
  std::size_t released_ = 0;  // the pages before it are given back
};

// The first buffer size: the reported size when there is one, plus one byte so that a file that
// did not lie reaches its end of file without growing the buffer.
std::size_t size_estimate(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    return static_cast<std::size_t>(info.st_size) + 1;
  return std::size_t{64} * 1024;
}

// Reads everything fd yields up to the first read that returns no bytes; returns its length.
std::size_t read_to_end(int fd, buffer& content) {
  std::size_t length = 0;
  for (;;) {
    if (length == content.size()) content.double_size();
    const ssize_t got = ::read(fd, content.data() + length, content.size() - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Sys_error(description(errno));
    }
    if (got == 0) return length;
    length += static_cast<std::size_t>(got);
  }
}

// Bytes [start, end) of the buffer. A long line is reserved whole, which touches no page yet, and
// filled a piece at a time, each piece's bytes given back behind it: a line of 2 GiB costs little
// more than 2 GiB, not 4. A short one is built in one go, at its exact size.
std::string take_line(buffer& content, std::size_t start, std::size_t end) {
  if (end - start <= piece) return {content.data() + start, end - start};
  std::string line;
  line.reserve(end - start);
  for (std::size_t at = start; at < end;) {
    const std::size_t length = std::min(piece, end - at);
    line.append(content.data() + at, length);
    at += length;
    content.consumed_up_to(at);
  }
  return line;
}

// Where the first newline at or after start is, or length when none is.
std::size_t line_end(const char* bytes, std::size_t start, std::size_t length) {
  const void* newline = std::memchr(bytes + start, '\n', length - start);
  return newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - bytes)
                            : length;
}

std::vector<std::string> split_lines(buffer& content, std::size_t length) {
  const char* const bytes = content.data();
  // The lines are counted first, so that the vector is allocated once at its final size, never
  // held twice while it grows: with short lines, it is most of what the lines take.
  std::size_t count = 1;
  for (std::size_t end = line_end(bytes, 0, length); end < length;
       end = line_end(bytes, end + 1, length)) {
    ++count;
  }
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t start = 0;;) {
    const std::size_t end = line_end(bytes, start, length);
    lines.push_back(take_line(content, start, end));
    if (end == length) return lines;
    start = end + 1;
    content.consumed_up_to(start);
  }
}

void close_or_raise(int fd) {
  // Not retried on EINTR: Linux releases the descriptor whatever close reports.
  if (::close(fd) != 0) throw Finally_raised(Sys_error(description(errno)));
}

}  // namespace

std::vector<std::string> read_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw Sys_error(path + ": " + description(ENOENT));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR)
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Sys_error(path + ": " + description(errno));

  std::vector<std::string> lines;
  try {
    buffer content(size_estimate(fd));
    lines = split_lines(content, read_to_end(fd, content));
  } catch (...) {
    close_or_raise(fd);  // a failed close takes the place of the failure in flight
    throw;
  }
  close_or_raise(fd);
  return lines;
}

std::vector<std::vector<std::int64_t>> subset_without_duplicates(
    const std::vector<std::int64_t>& /*a*/) {
  throw Failure("todo Q 1.5");
}

std::string charset(const std::string& /*a*/) { throw Failure("todo Q 1.7"); }

std::vector<std::string> only_one_row(const std::vector<std::string>& /*a*/) {
  throw Failure("todo Q 1.8");
}

std::optional<std::int64_t> smallest_such_than(const std::vector<std::int64_t>& /*a*/,
                                               std::int64_t /*b*/) {
  throw Failure("todo Q 2.4");
}

}  // namespace Main
