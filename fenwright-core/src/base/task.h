// Tasks are named threads. spawn_task starts one; the handle may be joined or
// dropped (dropping detaches: the task runs to its end on its own).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace fw {

class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept;
  ~Task();  // detaches when still joinable
  void join();
  bool joinable() const { return thread_.joinable(); }
  void detach();

 private:
  friend Task spawn_task(std::string name, std::function<void()> fn);
  std::thread thread_;
};

// Starts fn on a new thread named name (the first 15 bytes, for debuggers).
Task spawn_task(std::string name, std::function<void()> fn);

}  // namespace fw
