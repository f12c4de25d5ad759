// Versions of a configuration kept side by side: each edit makes a new version and leaves the
// older ones as they were, sharing all they have in common. Prints what changed between two
// versions, and what a version falls back to when a setting is unset: a program of someone
// else's, built against the installed package.
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include <avlset/map.hpp>

struct by_bytes {
  using element = std::string;
  static int compare(const std::string& a, const std::string& b) { return a.compare(b); }
};
using Config = Tree::Make_map<by_bytes, std::string>;

// What changed from `before` to `after`, one line a setting, in the settings' order. The two
// versions share all but the paths their edits copied, and what they share is not read.
void print_changes(const Config::map& before, const Config::map& after) {
  const auto [removed, added, changed] = Config::changes(std::equal_to<>(), before, after);
  for (const auto& [key, value] : changed)
    std::cout << "  changed " << key << ": " << Config::find(key, before).value_or("?") << " -> "
              << value << '\n';
  for (const auto& [key, value] : removed)
    std::cout << "  removed " << key << ": " << value << '\n';
  for (const auto& [key, value] : added)
    std::cout << "  added " << key << ": " << value << '\n';
}

int main() {
  const Config::map defaults =
      Config::of({{"port", "8080"}, {"log", "info"}, {"workers", "4"}, {"tls", "off"}});
  // Each version is an edit of the one before; none of them changes another.
  const Config::map staging = Config::add("log", "debug", Config::add("workers", "2", defaults));
  const Config::map production =
      Config::remove("log", Config::add("tls", "on", Config::add("port", "443", defaults)));

  std::cout << "staging, from the defaults:\n";
  print_changes(defaults, staging);
  std::cout << "production, from the defaults:\n";
  print_changes(defaults, production);
  // Settings a version leaves unset fall back to the defaults: the version's bindings win.
  const Config::map effective = Config::union_(defaults, production);
  std::cout << "production, in effect:";
  for (const auto& [key, value] : effective)
    std::cout << ' ' << key << '=' << value;
  std::cout << "\nthe defaults, untouched: " << Config::cardinal(defaults)
            << " settings, log=" << Config::find("log", defaults).value_or("?") << '\n';
}
