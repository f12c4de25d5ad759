// A day's bookings of a room, as a map from each booking's start to its end and title, whose
// nodes keep the latest end below them: the bookings under way at a moment are found without
// reading the ones that ended before it.
#include <climits>
#include <iostream>
#include <string>
#include <vector>

#include <avlset/augmented.hpp>

struct minutes {
  using element = int;  // since midnight
  static int compare(int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); }
};
struct booking {
  int end;  // the minute after the last one booked
  std::string title;
};
// The latest end among a run of bookings: a run holds a booking under way at t exactly when its
// latest end is after t, or one of its parts does.
struct latest_end {
  using value = int;
  static int of(int /*start*/, const booking& b) { return b.end; }
  static int combine(int a, int b) { return a > b ? a : b; }
  static int identity() { return INT_MIN; }
};
using Bookings = Tree::Make_augmented_map<minutes, booking, latest_end>;

std::string clock(int t) {
  const std::string m = std::to_string(t % 60);
  return std::to_string(t / 60) + ':' + (m.size() == 1 ? "0" + m : m);
}

// The bookings under way at t: of those started by t, the ones that end after it.
void under_way(const Bookings::map& day, int t) {
  const auto [started, later] = Bookings::split_at(Bookings::rank(t + 1, day), day);
  const auto going = Bookings::aug_filter([t](int end) { return end > t; }, started);
  std::cout << "at " << clock(t) << ':';
  if (Bookings::is_empty(going)) std::cout << " free";
  for (const auto& [start, b] : going)
    std::cout << ' ' << b.title << " (" << clock(start) << '-' << clock(b.end) << ')';
  std::cout << '\n';
}

int main() {
  const Bookings::map day = Bookings::of(std::vector<Tree::binding<int, booking>>{
      {9 * 60, {12 * 60, "workshop"}},
      {10 * 60, {10 * 60 + 15, "standup"}},
      {10 * 60 + 30, {11 * 60, "review"}},
      {13 * 60, {14 * 60, "lunch talk"}},
      {15 * 60, {17 * 60, "planning"}},
  });
  for (int t : {9 * 60 + 30, 10 * 60 + 40, 12 * 60 + 30, 16 * 60})
    under_way(day, t);
  std::cout << "booked until " << clock(Bookings::aug_val(day)) << ", " << Bookings::cardinal(day)
            << " bookings, " << Bookings::rank(12 * 60, day) << " starting before noon\n";
}
