#include "base/task.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "base/log.h"

namespace fw {

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(o.thread_);
  }
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) thread_.detach();
}

void Task::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Task::detach() {
  if (thread_.joinable()) thread_.detach();
}

Task spawn_task(std::string name, std::function<void()> fn) {
  Task t;
  t.thread_ = std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    // Linux limits thread names to 15 bytes plus the terminator.
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
    try {
      fn();
    } catch (const std::exception& e) {
      log::error("fenwright_core::base", "task {} ended with an exception: {}", name, e.what());
    } catch (...) {
      log::error("fenwright_core::base", "task {} ended with an exception", name);
    }
    // Release what fn captured before the thread ends, so owners waiting on
    // captured state (a one-shot sender, say) see it go now.
    fn = nullptr;
  });
  return t;
}

}  // namespace fw
