// The program's entry module: a line reader and the placeholders for answers still to write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <avlset/failure.hpp>

namespace Main {

// The lines of the file at path: its bytes cut at every newline byte, which belongs to no line.
// n newlines give n + 1 lines, empty ones included; every other byte, carriage returns too, stays
// as it is. The file's reported size is only a first estimate: it is read to its first end of
// file, so pipes and files in /proc read whole. O(size of the file) time and memory; allocates
// the lines.
//
// Throws Sys_error "<path>: <description>" when the file cannot be opened (a path holding a zero
// byte is refused as missing), Sys_error "<description>" when a read fails, and Finally_raised
// carrying the Sys_error of the close when closing fails, in place of any result or failure.
std::vector<std::string> read_file(const std::string& path);

// The placeholders below stand for answers yet to be written. Each throws Failure naming its
// question, without looking at its arguments.

// Question 1.5: the subsets of a, each listed once even where a repeats a value.
// Throws Failure "todo Q 1.5".
std::vector<std::vector<std::int64_t>> subset_without_duplicates(
    const std::vector<std::int64_t>& a);

// Question 1.7: the distinct bytes of a, in increasing order. Throws Failure "todo Q 1.7".
std::string charset(const std::string& a);

// Question 1.8: the words of a that can be typed on one row of the keyboard.
// Throws Failure "todo Q 1.8".
std::vector<std::string> only_one_row(const std::vector<std::string>& a);

// Question 2.4: the smallest element of a greater than b, if any. Throws Failure "todo Q 2.4".
std::optional<std::int64_t> smallest_such_than(const std::vector<std::int64_t>& a, std::int64_t b);

}  // namespace Main
