// A descriptor owner: closes the descriptor it holds on every way out of a
// scope. Not copyable; moving or release() hands the descriptor over. Not
// thread-safe: one owner at a time.
#pragma once

#include <unistd.h>

#include <utility>

namespace fw {

struct Fd {
  int fd = -1;  // -1: none

  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  // Closes the descriptor held (if any) and holds `f` in its place.
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  // The descriptor, no longer closed here.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace fw
