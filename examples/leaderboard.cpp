// A game's leaderboard, kept as a sized set of scores: the place of a score is its rank, the top
// k are read by position, and every round's board stays as it was when the next one is made.
#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include <avlset/augmented.hpp>

struct entry {
  int score;
  std::string player;
};

// Higher scores first; equal scores by name.
struct by_score {
  using element = entry;
  static int compare(const entry& a, const entry& b) {
    if (a.score != b.score) return a.score > b.score ? -1 : 1;
    return a.player.compare(b.player);
  }
};
using Board = Tree::Make_sized<by_score>;

void print_top(const char* title, const Board::tree& board, std::size_t k) {
  std::cout << title << ':';
  for (std::size_t i = 0; i < k; ++i) {
    if (const auto e = Board::nth(i, board))
      std::cout << ' ' << i + 1 << '.' << e->player << '(' << e->score << ')';
  }
  std::cout << '\n';
}

int main() {
  const Board::tree round1 =
      Board::of(std::vector<entry>{{120, "ada"}, {95, "bob"}, {80, "cy"}, {60, "dee"}});
  // Round two: bob and dee score again; each player's old entry is replaced by the new one.
  Board::tree round2 = round1;
  round2 = Board::add({150, "bob"}, Board::remove({95, "bob"}, round2));
  round2 = Board::add({110, "dee"}, Board::remove({60, "dee"}, round2));

  print_top("round 1, top 3", round1, 3);
  print_top("round 2, top 3", round2, 3);
  std::cout << "dee's place: " << Board::rank({60, "dee"}, round1) + 1 << " then "
            << Board::rank({110, "dee"}, round2) + 1 << '\n';
  // The entry of 100 and the smallest name comes after every score above 100: its rank counts them.
  std::cout << "players above 100 in round 2: " << Board::rank({100, ""}, round2) << " of "
            << Board::cardinal(round2) << '\n';
  const auto [podium, others] = Board::split_at(3, round2);
  std::cout << "off the podium in round 2:";
  for (const entry& e : others)
    std::cout << ' ' << e.player;
  std::cout << '\n';
  print_top("round 1, kept", round1, 4);
}
