// A snapshot of environment variables. Code that reads configuration takes one of these rather
// than calling getenv, so tests hand in their own variables and never call setenv while threads run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelix::support {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}

  // The variables of this process, copied once.
  static Environment from_process();

  std::optional<std::string> get(std::string_view name) const;
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(std::string_view name);
  const std::map<std::string, std::string, std::less<>>& all() const { return vars_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace vandrelix::support
