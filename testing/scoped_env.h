// An environment variable set or unset for one scope, and given back its old
// value (or unset again) at the end of it.
#pragma once

#include <optional>
#include <string>

namespace fw::testing {

// Sets `name` to `value`, or unsets it for none.
void set_env(const std::string& name, const std::optional<std::string>& value);

class ScopedEnv {
 public:
  // Keeps the variable's value for the end of the scope and leaves it as it is.
  explicit ScopedEnv(std::string name);
  // The same, then sets it to `value` (none: unsets it).
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets it anew (none: unsets it); the end of the scope still restores the
  // value from before the scope.
  void set(const std::optional<std::string>& value) const { set_env(name_, value); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace fw::testing
