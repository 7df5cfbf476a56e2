/*
 * Copies the process's variables into a map once, after which look-ups and removals touch only
 * that copy.
 */
#include "support/environment.hpp"

extern char** environ;

namespace vandrelix::support {

Environment Environment::from_process() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // An entry without '=' has no value to store and is skipped.
    if (eq == std::string_view::npos) continue;
    // The first '=' splits, so "A=b=c" gives "b=c"; emplace keeps the first of duplicate names.
    env.vars_.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void Environment::unset(std::string_view name) {
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

}  // namespace vandrelix::support
