// A failure in oneTBB's own start-up, which oneTBB cannot recover from, does not reach the parallel
// forms: the process's first parallel call, whose first allocation fails, gives the member's tree,
// and so does every later call; none hangs. The case runs in a child process, forked before
// anything here has used oneTBB.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <execution>
#include <vector>

#include <avlset/parallel.hpp>

#include "common.hpp"

// In failing_start_up.cpp, with the global operator new.
namespace test {
extern thread_local bool armed;  // allocations of the calling thread only
extern long fail_at;             // the k-th allocation while armed fails; 0: none
extern bool failed;              // whether one did
}  // namespace test

namespace {

using Set = Tree::Make<test::int_order>;

enum outcome : int { right_tree = 10, wrong_tree = 11, threw = 12, no_failure = 13 };

// The first parallel call, its first allocation failing, then three more.
[[noreturn]] void first_calls_with_a_failing_start_up() {
  alarm(20);  // a hang ends in SIGALRM
  std::vector<std::int64_t> evens, threes;
  for (std::int64_t i = 0; i < 100'000; ++i) {
    evens.push_back(2 * i);
    threes.push_back(3 * i);
  }
  const Set::tree a = Set::of(evens), b = Set::of(threes), expected = Set::union_(a, b);
  outcome first = right_tree;
  test::fail_at = 1;
  test::armed = true;
  try {
    if (!Set::equal(Set::union_(std::execution::par, a, b), expected)) first = wrong_tree;
  } catch (...) {
    first = threw;
  }
  test::armed = false;
  for (int call = 0; call < 3; ++call)
    if (!Set::equal(Set::union_(std::execution::par, a, b), expected)) _exit(wrong_tree);
  _exit(test::failed ? first : no_failure);
}

TEST(ParallelStartUp, AFailingFirstStartUpNeitherHangsNorFails) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) first_calls_with_a_failing_start_up();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status)
                                 << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
  EXPECT_EQ(WEXITSTATUS(status), right_tree)
      << "10: the member's tree; 11: another tree; 12: it threw; 13: nothing failed";
}

}  // namespace
