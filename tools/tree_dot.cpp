// Draws the versions of a set as a Graphviz graph, so that the shape a rotation or a join leaves
// can be seen. Each argument is one step: "N" or "+N" adds N, "-N" removes it. Every version is
// drawn, and a node that several versions share is drawn once: persistence, in a picture.
//
//   tree_dot 1 2 3 4 5 -2 | dot -Tpng -o tree.png
#include <cstdint>
#include <iostream>
#include <string>
#include <unordered_set>
#include <vector>

#include <avlset/tree.hpp>

namespace {

struct by_value {
  using element = std::int64_t;
  static int compare(element a, element b) { return a < b ? -1 : (a > b ? 1 : 0); }
};
using Set = Tree::Make<by_value>;

// A node's name in the graph: its address, which versions that share it share too.
std::string id(const Set::tree& t) {
  std::string name = "n";
  name += std::to_string(reinterpret_cast<std::uintptr_t>(&*t));
  return name;
}

// Draws t's nodes that are not drawn yet. A left edge leaves its node on the lower left, a right
// one on the lower right; empty children are drawn invisibly, to keep unshared shapes upright.
void draw(const Set::tree& t, std::unordered_set<const void*>& drawn, int& empties) {
  if (!drawn.insert(&*t).second) return;
  std::cout << "  " << id(t) << " [label=\"" << t->value << "\\nh" << t->height << "\"];\n";
  for (const Set::tree* child : {&t->left, &t->right}) {
    const char* side = child == &t->left ? "sw" : "se";  // where the edge leaves: left or right
    if (*child) {
      draw(*child, drawn, empties);
      std::cout << "  " << id(t) << " -> " << id(*child) << " [tailport=" << side << "];\n";
    } else {
      std::string empty = "e";
      empty += std::to_string(empties++);
      std::cout << "  " << empty << " [style=invis]; " << id(t) << " -> " << empty
                << " [style=invis];\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, Set::tree>> versions{{"empty", Set::empty}};
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    try {
      const bool removing = step[0] == '-';
      const std::int64_t x = std::stoll(step.substr(step[0] == '-' || step[0] == '+' ? 1 : 0));
      const Set::tree& last = versions.back().second;
      versions.emplace_back(step, removing ? Set::remove(x, last) : Set::add(x, last));
    } catch (const std::exception&) {
      std::cerr << "tree_dot: not a step: '" << step << "' (N or +N adds N, -N removes it)\n";
      return 2;
    }
  }
  std::cout
      << "digraph versions {\n  ordering=out;\n  node [shape=circle, fontname=\"Helvetica\"];\n";
  std::unordered_set<const void*> drawn;
  int empties = 0;
  for (std::size_t v = 0; v < versions.size(); ++v) {
    const auto& [step, set] = versions[v];
    std::cout << "  v" << v << " [shape=box, label=\"v" << v << ": " << step << "\"];\n";
    if (set) {
      draw(set, drawn, empties);
      std::cout << "  v" << v << " -> " << id(set) << " [style=dashed];\n";
    }
  }
  std::cout << "}\n";
}
