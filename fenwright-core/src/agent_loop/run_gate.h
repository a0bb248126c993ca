// The gate of one run (a turn, or a delegated employee's turn): what lets
// its store writes and events out until the run is abandoned.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace fw {

// The gate of one run: every store write and every event of the run passes
// through it until the run is abandoned. close() waits for a pass in
// flight, so once it returns the run writes and sends nothing more. A child
// gate (a delegated employee's run) closes with its parent, before the
// parent's close() returns. A pass must not pass the same gate again.
// Thread-safe.
class RunGate {
 public:
  RunGate() = default;
  RunGate(const RunGate&) = delete;
  RunGate& operator=(const RunGate&) = delete;

  // A gate that closes with this one; closed at once when this one is.
  std::shared_ptr<RunGate> child();

  // Runs fn while the gate is open; false when it is closed (fn not run).
  template <typename Fn>
  bool pass(Fn&& fn) {
    std::lock_guard l(mu_);
    if (closed_) return false;
    std::forward<Fn>(fn)();
    return true;
  }

  void close();
  bool is_closed() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<RunGate>> children_;
};

// The run's gate as a field of a per-run record (a turn's inputs, a tool
// step's context). It has no default and no empty state, so a record built
// without its run's gate does not compile, where a defaulted field would
// quietly give an open gate that no abandonment closes.
class RunGateRef {
 public:
  RunGateRef(std::shared_ptr<RunGate> gate) : gate_(std::move(gate)) {}  // NOLINT: implicit
  RunGateRef(std::nullptr_t) = delete;
  RunGate& operator*() const { return *gate_; }
  RunGate* operator->() const { return gate_.get(); }

 private:
  std::shared_ptr<RunGate> gate_;
};

}  // namespace fw
