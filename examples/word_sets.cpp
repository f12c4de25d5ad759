// Reads two files of words, one a line, and prints the words they share and the words only the
// first one has: a program of someone else's, built against the installed package.
#include <iostream>
#include <string>

#include <avlset/main.hpp>
#include <avlset/tree.hpp>

struct by_bytes {
  using element = std::string;
  static int compare(const std::string& a, const std::string& b) { return a.compare(b); }
};
using Words = Tree::Make<by_bytes>;

Words::tree words_of(const std::string& path) {
  Words::tree words = Words::empty;
  for (const std::string& line : Main::read_file(path)) {
    if (!line.empty()) words = Words::add(line, words);
  }
  return words;
}

void print(const char* title, const Words::tree& words) {
  std::cout << title << ':';
  for (const std::string& word : words)
    std::cout << ' ' << word;
  std::cout << '\n';
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: word_sets FILE1 FILE2\n";
    return 2;
  }
  try {
    const Words::tree first = words_of(argv[1]), second = words_of(argv[2]);
    print("in both", Words::inter(first, second));
    print("only in the first", Words::diff(first, second));
  } catch (const Sys_error& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
