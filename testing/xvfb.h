// An X server of one's own for window tests: Xvfb on a free display number,
// stopped when the object goes away (by SIGTERM, so the server removes its
// lock file and socket; a killed one leaves them in /tmp). Other test runs share the machine, so
// the number is chosen at random and a lost race is retried.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/process.h"

namespace fw::testing {

class Xvfb {
 public:
  // Starts the server and waits until it takes connections; false when no
  // server could be started within `wait`.
  bool start(std::chrono::milliseconds wait = std::chrono::seconds(30));
  ~Xvfb();
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }  // ":N"

 private:
  std::unique_ptr<Process> proc_;
  std::string display_;
};

}  // namespace fw::testing
