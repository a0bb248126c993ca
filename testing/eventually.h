// Waiting by polling, for tests that wait on something with no notice of its
// own (a process ending, a file appearing, a table filling).
#pragma once

#include <chrono>
#include <thread>

namespace fw::testing {

// Asks `holds` every `slice` until it is true or `limit` has passed; true once
// it held. It is asked once more after the last pause, so a limit shorter than
// the slice still gives it a second look.
template <typename F>
bool eventually(F&& holds, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration slice) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(slice);
  }
}

}  // namespace fw::testing
