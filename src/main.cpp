#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <avlset/main.hpp>

namespace Main {
namespace {

std::string description(int error_code) { return std::system_category().message(error_code); }

// The first buffer size: the reported size when there is one, plus one byte so that a file that
// did not lie reaches its end of file without growing the buffer.
std::size_t size_estimate(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    return static_cast<std::size_t>(info.st_size) + 1;
  return std::size_t{64} * 1024;
}

// Everything fd yields up to the first read that returns no bytes.
std::string read_to_end(int fd) {
  std::string content(size_estimate(fd), '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == content.size()) content.resize(2 * content.size());
    const ssize_t got = ::read(fd, content.data() + length, content.size() - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Sys_error(description(errno));
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  content.resize(length);
  return content;
}

std::vector<std::string> split_lines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t newline; (newline = content.find('\n', start)) != std::string::npos;
       start = newline + 1) {
    lines.emplace_back(content, start, newline - start);
  }
  lines.emplace_back(content, start);
  return lines;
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
    lines = split_lines(read_to_end(fd));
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
