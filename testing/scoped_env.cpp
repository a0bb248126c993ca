/*
 * Changes the process-wide environment; nested scopes on one name unwind correctly because each
 * destructor writes back what its own constructor found.
 */
#include "testing/scoped_env.h"

#include <stdlib.h>

#include <utility>

namespace fw::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
  // Copied, since a later setenv may invalidate getenv's pointer. A null leaves old_ empty, which
  // the destructor turns into an unset.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : ScopedEnv(std::move(name)) {
  set(value);
}

ScopedEnv::~ScopedEnv() {
  set_env(name_, old_);
}

}  // namespace fw::testing
