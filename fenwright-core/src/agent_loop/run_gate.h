// The gate of one run (a turn, or a delegated employee's turn): what lets
// its store writes and events out until the run is abandoned, and what
// tells the user once when the store refuses the run's writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace fw {

class EventSink;

// The recoverable Error of a run whose store write failed ({} is the store's
// text): the turn goes on, but what it says is not kept.
inline constexpr std::string_view kStoreWriteFailedNotice =
    "对话无法保存，本次对话的内容不会被记录：{}";
inline constexpr std::string_view kStoreWriteFailedLog = "[agent] 存储写入失败，对话不再保存: {}";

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

  // A store write of the run: runs `write`, which gives the store's
  // std::expected result, while the gate is open, and gives that result
  // (nothing when the gate is closed). The first write of the run that
  // fails (its delegated runs' writes count as its own) is reported on
  // `sink`, once the gate is released: a recoverable Error with the
  // store's text. The run goes on either way.
  template <typename Write>
  auto write(EventSink& sink, Write&& write) -> std::optional<std::invoke_result_t<Write&>> {
    std::optional<std::invoke_result_t<Write&>> result;
    {
      std::lock_guard l(mu_);
      if (closed_) return result;
      result.emplace(write());
    }
    if (!result->has_value()) report_failed_write(sink, result->error());
    return result;
  }

  void close();
  bool is_closed() const;

 private:
  void report_failed_write(EventSink& sink, std::string_view error);

  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<RunGate>> children_;
  // Shared with the children: the run and its delegations report once.
  std::shared_ptr<std::atomic<bool>> write_failure_reported_ =
      std::make_shared<std::atomic<bool>>(false);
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
