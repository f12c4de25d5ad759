// An undo history of a to-do list, saved with every version and loaded back: each edit's version
// shares all but a path with the one before, and the archive holds each shared node once.
#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <avlset/cereal.hpp>

struct by_bytes {
  using element = std::string;
  static int compare(const std::string& a, const std::string& b) { return a.compare(b); }
};
using Todo = Tree::Make<by_bytes>;

int main() {
  std::vector<Todo::tree> history{Todo::of({"buy milk", "call ann", "fix bike", "pay rent"})};
  for (const char* task : {"water plants", "book train", "write report"})
    history.push_back(Todo::add(task, history.back()));
  history.push_back(Todo::remove("call ann", history.back()));

  std::stringstream file;
  {
    cereal::BinaryOutputArchive archive(file);
    Todo::save_versions(archive, history);
  }
  std::cout << history.size() << " versions in " << file.str().size() << " bytes\n";

  cereal::BinaryInputArchive archive(file);
  const std::vector<Todo::tree> loaded = Todo::load_versions(archive);
  std::cout << "newest:";
  for (const std::string& task : loaded.back())
    std::cout << " [" << task << ']';
  std::cout << "\nundone twice: " << Todo::cardinal(loaded[loaded.size() - 3]) << " tasks, "
            << (Todo::mem("call ann", loaded[loaded.size() - 3]) ? "call ann among them" : "")
            << '\n';
  // The second version added "water plants", to the right of the root: the left subtree is the
  // first version's own, saved once and shared again.
  const auto yes = [](bool b) { return b ? "yes" : "no"; };
  std::cout << "the first two share their left subtree: "
            << yes(history[0]->left == history[1]->left)
            << ", and once loaded: " << yes(loaded[0]->left == loaded[1]->left) << '\n';
}
