/*
 * Launches a display server under a random number and owns its process until destruction. start()
 * tries up to ten numbers against one shared deadline, and stores the process and display name
 * only once the server's socket exists. The destructor then asks the server to exit and gives it
 * five seconds.
 */
#include "testing/xvfb.h"

#include <signal.h>

#include <filesystem>
#include <random>
#include <thread>

namespace fw::testing {

bool Xvfb::start(std::chrono::milliseconds wait) {
  using namespace std::chrono_literals;
  std::mt19937 rng(std::random_device{}());
  auto until = std::chrono::steady_clock::now() + wait;
  for (int attempt = 0; attempt < 10 && std::chrono::steady_clock::now() < until; ++attempt) {
    int n = std::uniform_int_distribution<int>(200, 30000)(rng);
    std::string num = std::to_string(n);
    std::string sock = "/tmp/.X11-unix/X" + num;
    // Either file marks the number as taken, and skipping it uses up one attempt. Another server
    // can still claim the number after this check.
    if (std::filesystem::exists(sock) || std::filesystem::exists("/tmp/.X" + num + "-lock"))
      continue;
    auto p = Process::spawn({.argv = {"Xvfb", ":" + num, "-nolisten", "tcp", "-screen", "0",
                                      "1280x800x24"},
                             .out = Stdio::Null,
                             .err = Stdio::Null});
    if (!p) return false;
    // The socket is polled for as the sign of readiness: number 4242 waits for
    // /tmp/.X11-unix/X4242 and becomes ":4242".
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(sock)) {
        proc_ = std::move(*p);
        display_ = ":" + num;
        return true;
      }
      if ((*p)->try_wait()) break;  // lost the number to another server
      std::this_thread::sleep_for(50ms);
    }
  }
  return false;
}

Xvfb::~Xvfb() {
  // Nothing is signalled when no server was started or it has already exited.
  if (!proc_ || proc_->try_wait()) return;
  ::kill(proc_->pid(), SIGTERM);
  // The Process destructor kills what is still running after this.
  proc_->wait(clock::mono_now() + std::chrono::seconds(5), CancelToken::none());
}

}  // namespace fw::testing
